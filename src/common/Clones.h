// HOT_LOOP_CLONES: builds a hot loop twice, for AVX2 and for plain x86-64, and lets
// the processor's features choose one when the program is loaded.
#pragma once

// ThreadSanitizer instruments the load-time chooser, which then runs before the
// sanitizer's runtime is ready and crashes; that build keeps the plain loop only.
#if defined(__SANITIZE_THREAD__)
#define HOT_LOOP_CLONES
#else
#define HOT_LOOP_CLONES __attribute__((target_clones("avx2", "default")))
#endif
