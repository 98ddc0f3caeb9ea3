// Per-voxel loops are written so that the compiler turns them into vector
// code, one voxel per lane. A function marked VECTOR_CLONES is compiled three
// times: for the x86-64 baseline that every such machine runs, for AVX2 and
// for AVX-512 (x86-64-v4); the program picks the widest form the processor
// has at run time (GCC's function multi-versioning). Every form computes
// every voxel with the same operations in the same order (the build never
// fuses a multiply and an add), so results do not depend on the processor.
// Building with -DSUITE_CPU_CLONES=OFF keeps the baseline form only, for
// toolchains without run-time function selection.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SUITE_NO_CPU_CLONES)
#define VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VECTOR_CLONES
#endif
