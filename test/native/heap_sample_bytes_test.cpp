/*
 * Checks that a sample's size times its count comes out as a double with no integer wraparound.
 * Results up to 2^53 must be exact, and larger ones the nearest double.
 */
#include "native_ext/memory_profiling/heap_sample_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace native_ext {
namespace {

TEST(HeapSampleBytes, ExactPastThirtyTwoBits) {
  struct Case {
    uint64_t size;
    uint32_t count;
    double bytes;
  };
  const Case cases[] = {
      {0, 7, 0},
      {48, 2731, 131088},
      {(1ull << 32) + 5, 1, 4294967301.0},
      {1431655767, 3, 4294967301.0},  // 2^32 + 5 from a count above 1, not 5
      {1ull << 40, 1u << 12, 4503599627370496.0},
      {(1ull << 53) - 1, 1, 9007199254740991.0},
      {3002399751580331ull, 3, 9007199254740992.0},  // 2^53 + 1: the nearest double
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heapSampleBytes(c.size, c.count), c.bytes) << c.size << " x " << c.count;
  }
}

TEST(HeapSampleBytes, NeverWrapsAtSixtyFourBits) {
  // A 64-bit product would wrap here to 0.
  EXPECT_EQ(heapSampleBytes(1ull << 63, 4), 36893488147419103232.0);  // 2^65
  double largest =
      heapSampleBytes(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max());
  // The true product is just under 2^96, about 7.92e28, so a narrow range is enough to rule out
  // wrapping.
  EXPECT_GT(largest, 7.9e28);
  EXPECT_LT(largest, 8.0e28);
}

}  // namespace
}  // namespace native_ext
