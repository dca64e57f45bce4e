#ifndef NATIVE_EXT_UTIL_CHECK_H_
#define NATIVE_EXT_UTIL_CHECK_H_

#include <cstdio>
#include <cstdlib>

// Broken invariants only: reports where and what, then aborts. Never used for
// conditions that JavaScript input can reach.
#define NATIVE_EXT_CHECK(condition)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #condition); \
      std::fflush(stderr);                                                                   \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

#endif  // NATIVE_EXT_UTIL_CHECK_H_
