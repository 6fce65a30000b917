#include "raster/cpu_features.h"

#ifdef ELEVPACK_X86_KERNELS
#include <cpuid.h>
#endif

namespace {

#ifdef ELEVPACK_X86_KERNELS
// Three cpuid leaves, read when a kernel is first chosen. The compiler's own
// feature probe runs at every start-up and reads a dozen leaves, and under a
// hypervisor each cpuid is a trip out of the guest: on a small grid that was
// a fifth of the run.
KernelLevel x86_level() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return KernelLevel::sse2;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool fma = (c & bit_FMA) != 0;
    // AVX needs the operating system to save the YMM registers.
    bool ymm_saved = false;
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        ymm_saved = (low & 6) == 6;
    }
    bool avx2 = false;
    if (ymm_saved && __get_cpuid_count(7, 0, &a, &b, &c, &d)) avx2 = (b & bit_AVX2) != 0;
    // The AVX2 kernels are built with FMA beside them.
    if (avx2 && fma) return KernelLevel::avx2;
    if (ssse3) return KernelLevel::ssse3;
    return KernelLevel::sse2;  // every x86-64 has SSE2
}
#endif

KernelLevel highest_level() {
#ifdef ELEVPACK_X86_KERNELS
    return x86_level();
#else
    return KernelLevel::portable;
#endif
}

}  // namespace

KernelLevel usable_kernel_level(KernelLevel asked) {
    static const KernelLevel highest = highest_level();
    return asked < highest ? asked : highest;
}
