#include "native_ext/profiling/trace_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace native_ext {
namespace {

// Expected values from the xxHash library itself (libxxhash 0.8.1,
// XXH3_64bits, seed 0), not from this module's build of the header.
TEST(TraceIdHash, MatchesTheLibrary) {
  struct Case {
    std::string text;
    uint64_t hash;
  };
  std::string alphabet300;
  for (int i = 0; i < 300; ++i) alphabet300 += static_cast<char>('a' + i % 26);
  const Case cases[] = {
      {"0af7651916cd43dd8448eb211c80319c", 0xd9ee67dbd6752863ull},
      {"0AF7651916CD43DD8448EB211C80319C", 0x86ad58be33c78f0bull},
      {"4bf92f3577b34da6a3ce929d0e0e4736", 0x6bdff82fd221c352ull},
      {"00000000000000000000000000000001", 0x586ce8ba3fbdad40ull},
      {"", 0x2d06800538d394c2ull},
      {"undefined", 0xfcc20dda0fe032bdull},
      // U+FFFD, as a lone surrogate converts, then 29 ASCII bytes: 32 bytes.
      {"\xef\xbf\xbd" + std::string(29, 'a'), 0x78e5cc63dd3d282eull},
      // Past 240 bytes XXH3 takes its long-input path.
      {alphabet300, 0x7f720c1f731c9648ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(traceIdHash(c.text.data(), c.text.size()), c.hash) << '"' << c.text << '"';
  }
}

TEST(TraceIdHash, CoversExactlyTheGivenBytes) {
  // No terminator is hashed, and bytes past the length do not matter.
  const char padded[] = "0af7651916cd43dd8448eb211c80319cXYZ";
  EXPECT_EQ(traceIdHash(padded, 32), 0xd9ee67dbd6752863ull);
  EXPECT_NE(traceIdHash(padded, 33), 0xd9ee67dbd6752863ull);
}

TEST(TraceIdFilterSet, StoresHashesAsASet) {
  TraceIdFilterSet* set = hashTableCreate<TraceIdFilterSet>();
  ASSERT_NE(set, nullptr);
  uint64_t lower = traceIdHash("0af7651916cd43dd8448eb211c80319c", 32);
  uint64_t upper = traceIdHash("0AF7651916CD43DD8448EB211C80319C", 32);
  EXPECT_EQ(set->put(lower).outcome, kPutInserted);
  EXPECT_EQ(set->put(lower).outcome, kPutPresent);
  EXPECT_EQ(set->get(upper), set->bucketCount);
  // One erase after two adds leaves nothing behind.
  set->erase(set->get(lower));
  EXPECT_EQ(set->get(lower), set->bucketCount);
  EXPECT_EQ(set->liveCount, 0u);
  set->destroy();
}

}  // namespace
}  // namespace native_ext
