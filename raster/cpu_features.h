// Which version of a row kernel runs. Both kernel families (the conversion
// and the scan) choose here, from one reading of the processor's features.
//
// Offers:
// - KernelLevel: the instruction sets a kernel may be written for;
// - usable_kernel_level: the level to run for an asked one, never above what
//   the processor has; `best` asks for the highest it has;
// - ELEVPACK_X86_KERNELS: defined when the x86 versions are built (x86-64
//   with GCC or Clang, unless the build asks for the portable kernels only).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(ELEVPACK_PORTABLE_ONLY)
#define ELEVPACK_X86_KERNELS 1
#endif

// In increasing order: each level includes the ones before it.
enum class KernelLevel { portable, sse2, ssse3, avx2, best };

// `asked` when the processor runs it, otherwise the highest level below it
// that the processor runs. Without the x86 kernels this is always portable.
KernelLevel usable_kernel_level(KernelLevel asked);
