#ifndef NATIVE_EXT_UTIL_CLOCK_H_
#define NATIVE_EXT_UTIL_CLOCK_H_

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace native_ext {

// Wall clock in ns since the Unix epoch, truncated to whole microseconds.
inline int64_t wallClockNanos() {
#if defined(_WIN32)
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10 * 1000;
#else
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) * 1000;
#endif
}

// Wall clock in whole ms since the Unix epoch, truncated.
inline int64_t wallClockMillis() {
#if defined(_WIN32)
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000;
#else
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#endif
}

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_CLOCK_H_
