// The fuzz targets' own checks: a contradiction aborts, so that libFuzzer
// (and the replay of kept inputs) reports it as a crash.
#ifndef QORV_TESTS_FUZZ_CHECK_H
#define QORV_TESTS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

#endif  // QORV_TESTS_FUZZ_CHECK_H
