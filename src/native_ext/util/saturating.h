#ifndef NATIVE_EXT_UTIL_SATURATING_H_
#define NATIVE_EXT_UTIL_SATURATING_H_

#include <cstdint>
#include <limits>

namespace native_ext {

// Signed 64-bit arithmetic that stops at the ends of the range. For sums of
// engine and user values (times, intervals, delays): there an overflow would
// be undefined behaviour, and a wrapped result a time on the wrong side.

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

inline constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kInt64Max - b) return kInt64Max;
  if (b < 0 && a < kInt64Min - b) return kInt64Min;
  return a + b;
}

inline constexpr int64_t saturatingSub(int64_t a, int64_t b) {
  if (b < 0 && a > kInt64Max + b) return kInt64Max;
  if (b > 0 && a < kInt64Min + b) return kInt64Min;
  return a - b;
}

// a * factor, for a factor of 1 or more (unit conversions).
inline constexpr int64_t saturatingScale(int64_t a, int64_t factor) {
  if (a > kInt64Max / factor) return kInt64Max;
  if (a < kInt64Min / factor) return kInt64Min;
  return a * factor;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_SATURATING_H_
