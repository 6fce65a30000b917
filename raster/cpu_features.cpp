/*
 * Reads the processor's features once, on the first request, and caps each asked level at the
 * highest found, so `best`, the largest enumerator, yields that highest.
 */
#include "raster/cpu_features.h"

namespace {

KernelLevel highest_level() {
#ifdef ELEVPACK_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return KernelLevel::avx2;
    if (__builtin_cpu_supports("ssse3")) return KernelLevel::ssse3;
    return KernelLevel::sse2;  // every x86-64 has SSE2
#else
    return KernelLevel::portable;
#endif
}

}  // namespace

KernelLevel usable_kernel_level(KernelLevel asked) {
    static const KernelLevel highest = highest_level();
    return asked < highest ? asked : highest;
}
