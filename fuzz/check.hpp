#pragma once
// The invariant check of the fuzz targets: a failed check aborts, which libFuzzer reports as a
// crash with its reproducer.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
