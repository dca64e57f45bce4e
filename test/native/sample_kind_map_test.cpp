/*
 * Checks the 64-bit key that groups samples of one kind: the node id in the upper 32 bits and the
 * byte size in the lower 32.
 */
#include "native_ext/memory_profiling/sample_kind_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace native_ext {
namespace {

TEST(SampleKindKey, NodeAndWholeBytesBelowTwoToThe32) {
  struct Case {
    uint32_t nodeId;
    double bytes;
    bool ofAKind;
    uint64_t key;
  };
  // Sizes that are not whole numbers from 0 to 4294967295 get no key. 4294967301 is 2^32 + 5, so
  // cutting it to 32 bits would pass it off as a 5-byte sample.
  const Case cases[] = {
      {7, 131088, true, (7ull << 32) | 131088},
      {0, 0, true, 0},
      {UINT32_MAX, 4294967295.0, true, ~0ull},
      {7, 4294967296.0, false, 0},  // bytes past 32 bits: built one by one
      {7, 4294967301.0, false, 0},
      {7, 1.5, false, 0},
      {7, -1, false, 0},
      {7, std::numeric_limits<double>::quiet_NaN(), false, 0},
      {7, std::numeric_limits<double>::infinity(), false, 0},
  };
  for (const Case& c : cases) {
    uint64_t key = 0;
    EXPECT_EQ(sampleKindKey(c.nodeId, c.bytes, &key), c.ofAKind) << c.nodeId << " " << c.bytes;
    if (c.ofAKind) {
      EXPECT_EQ(key, c.key) << c.nodeId << " " << c.bytes;
    }
  }
}

TEST(SampleKindKey, SameBytesAtAnotherNodeIsAnotherKind) {
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_TRUE(sampleKindKey(1, 64, &a));
  ASSERT_TRUE(sampleKindKey(2, 64, &b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace native_ext
