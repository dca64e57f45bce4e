/*
 * Tables of operand pairs check that 64-bit addition, subtraction and scaling stop at kInt64Max or
 * kInt64Min instead of wrapping. Pairs whose result just fits stand beside pairs that just
 * overflow, so a limit that is off by one shows up.
 */
#include "native_ext/util/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace native_ext {
namespace {

struct Case {
  int64_t a;
  int64_t b;
  int64_t expected;
};

TEST(Saturating, SumsStopAtTheEndsOfTheRange) {
  const Case adds[] = {
      {1, 2, 3},
      {kInt64Max - 1, 1, kInt64Max},
      {kInt64Max - 1, 2, kInt64Max},
      {kInt64Max, kInt64Max, kInt64Max},
      {kInt64Min + 1, -1, kInt64Min},
      {kInt64Min + 1, -2, kInt64Min},
      {kInt64Min, kInt64Min, kInt64Min},
      {kInt64Max, kInt64Min, -1},
      // The lower bound of a run at an interval of 2^31 us, which wraps to
      // -2^31 us: it falls by 2.1e12 ns per emitted sample.
      {kInt64Min + 1000, -2147483648000, kInt64Min},
  };
  for (const Case& c : adds) {
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.expected) << c.a << " + " << c.b;
  }
  // kInt64Min has no positive counterpart, so subtracting it cannot be done by adding its
  // negation: 0 - kInt64Min clamps, while -1 - kInt64Min is exactly kInt64Max.
  const Case subs[] = {
      {3, 2, 1},
      {kInt64Max - 1, -2, kInt64Max},
      {kInt64Min + 1, 2, kInt64Min},
      {0, kInt64Min, kInt64Max},
      {-1, kInt64Min, kInt64Max},
      {kInt64Min, kInt64Min, 0},
      {kInt64Max, kInt64Max, 0},
  };
  for (const Case& c : subs) {
    EXPECT_EQ(saturatingSub(c.a, c.b), c.expected) << c.a << " - " << c.b;
  }
}

TEST(Saturating, ScalingStopsAtTheEndsOfTheRange) {
  // kInt64Max / 1000 * 1000 is 9223372036854775000 and fits; one more thousand passes the maximum
  // by 193 and clamps.
  const Case scales[] = {
      {-7, 1000, -7000},
      {kInt64Max / 1000, 1000, kInt64Max / 1000 * 1000},
      {kInt64Max / 1000 + 1, 1000, kInt64Max},
      {kInt64Min / 1000, 1000, kInt64Min / 1000 * 1000},
      {kInt64Min / 1000 - 1, 1000, kInt64Min},
      {kInt64Min, 1, kInt64Min},
      {kInt64Max, 1000, kInt64Max},
  };
  for (const Case& c : scales) {
    EXPECT_EQ(saturatingScale(c.a, c.b), c.expected) << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace native_ext
