/*
 * Checks that each heap profile reports just the sample ids that the profile before it did not
 * hold. Collector drives the map as a caller would: findProfileSamples marks every sample in the
 * slots as held or new, then rememberProfileSamples uses those slots to stamp the whole profile
 * with the next generation, which drops ids that are gone. The find has to come first, since
 * afterwards every stored id counts as seen. The tests cover duplicates, growth, failed
 * allocations and a random comparison with a plain set.
 */
#include "native_ext/memory_profiling/sample_generation_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using Ids = std::vector<uint64_t>;

// One collect as the add-on does it: list the unseen ids, then remember the
// whole profile under the next generation.
struct Collector {
  SampleGenerationMap map{};
  // One slot per sample of the current profile, filled by the find and read by the remember; the
  // storage is reused across collects.
  SampleSlots slots{};
  uint64_t generation = 0;

  Ids collect(const Ids& profile) {
    auto idOf = [](uint64_t id) { return id; };
    EXPECT_TRUE(slots.reserve(profile.size()));
    size_t count = findProfileSamples(map, profile, idOf, slots.slots);
    Ids fresh;
    for (size_t i = 0; i < profile.size(); ++i) {
      if (slots.slots[i] == kNewSample) fresh.push_back(profile[i]);
    }
    EXPECT_EQ(count, fresh.size());
    // Incremented before use, so the first profile is stamped 1 and no collect ever stamps 0.
    rememberProfileSamples(map, profile, idOf, slots.slots, ++generation);
    return fresh;
  }

  bool holds(uint64_t id) const { return map.get(id) != map.bucketCount; }

  // The map and the slots are plain storage here, so their arrays are freed by hand, after
  // disarming any failure a test left behind.
  ~Collector() {
    failSystemAllocationAt(-1);
    systemRelease(slots.slots);
    systemRelease(map.keys);
    systemRelease(map.flags);
    systemRelease(map.values);
  }
};

TEST(SampleGenerationMap, ReportsEachIdOnceWhileItStaysInTheProfile) {
  Collector c;
  EXPECT_EQ(c.collect({5, 1, 9}), (Ids{5, 1, 9}));
  EXPECT_EQ(c.collect({5, 1, 9}), Ids{});
  EXPECT_EQ(c.collect({9, 5, 1, 12}), (Ids{12}));
  EXPECT_EQ(c.collect({12, 1}), Ids{});
  // 9 left the previous profile, so coming back makes it new again.
  EXPECT_EQ(c.collect({9, 12}), (Ids{9}));
  // An empty profile forgets everything, which is why 9 is new again right after it.
  EXPECT_EQ(c.collect({}), Ids{});
  EXPECT_EQ(c.collect({9}), (Ids{9}));
}

TEST(SampleGenerationMap, HoldsExactlyTheLatestProfile) {
  Collector c;
  Ids first;
  for (uint64_t id = 1; id <= 1000; ++id) first.push_back(id);
  c.collect(first);
  // Three ids are held from the first profile and three are new. The last two use the top bit and
  // all 64 bits, so a key cut to fewer bits would not be found.
  Ids second = {3, 500, 1000, 1001, 1ull << 63, ~0ull};
  c.collect(second);
  EXPECT_EQ(c.map.liveCount, second.size());
  for (uint64_t id : second) EXPECT_TRUE(c.holds(id)) << id;
  for (uint64_t id : {1ull, 2ull, 4ull, 999ull}) EXPECT_FALSE(c.holds(id)) << id;
}

TEST(SampleGenerationMap, DuplicateIdInOneProfileIsKept) {
  Collector c;
  c.collect({7, 7, 8});
  EXPECT_EQ(c.map.liveCount, 2u);
  EXPECT_EQ(c.collect({8, 7, 8}), Ids{});
  EXPECT_EQ(c.map.liveCount, 2u);
}

// Growing puts move held entries; their stamps must land first.
TEST(SampleGenerationMap, HeldIdsSurviveTheGrowthOfTheSameCollect) {
  Collector c;
  c.collect({1, 2, 3});
  Ids grown = {3, 2, 1};
  for (uint64_t id = 100; id < 200; ++id) grown.push_back(id);
  EXPECT_EQ(c.collect(grown), Ids(grown.begin() + 3, grown.end()));
  EXPECT_EQ(c.map.liveCount, grown.size());
  EXPECT_EQ(c.collect(grown), Ids{});
}

TEST(SampleSlots, GrowsByHalfAndKeepsItsStorageOnFailure) {
  SampleSlots s{};
  ASSERT_TRUE(s.reserve(10));
  EXPECT_EQ(s.capacity, 10u);
  ASSERT_TRUE(s.reserve(11));
  // Half again of 10 is 15, which covers 11. For 40, half again of 15 is only 22, so the capacity
  // becomes the requested 40.
  EXPECT_EQ(s.capacity, 15u);
  ASSERT_TRUE(s.reserve(40));
  EXPECT_EQ(s.capacity, 40u);
  uint32_t* before = s.slots;
  ASSERT_TRUE(s.reserve(40));
  EXPECT_EQ(s.slots, before);
  failSystemAllocationAt(1);
  EXPECT_FALSE(s.reserve(41));
  EXPECT_EQ(s.slots, before);
  EXPECT_EQ(s.capacity, 40u);
  // The armed failure was used up by the reserve of 41. This one is refused for its size: that
  // many four-byte slots exceed what size_t can count in bytes.
  EXPECT_FALSE(s.reserve(SIZE_MAX));
  failSystemAllocationAt(-1);
  systemRelease(s.slots);
}

TEST(SampleGenerationMap, UnchangedProfileNeedsNoAllocation) {
  Collector c;
  Ids profile;
  for (uint64_t id = 1; id <= 5000; id += 3) profile.push_back(id);
  c.collect(profile);
  failSystemAllocationAt(1, true);
  EXPECT_EQ(c.collect(profile), Ids{});
  // Dropping 1567 of the 1667 ids has to work without memory too.
  Ids shrunk(profile.begin(), profile.begin() + 100);
  EXPECT_EQ(c.collect(shrunk), Ids{});
  EXPECT_EQ(c.map.liveCount, shrunk.size());
}

TEST(SampleGenerationMap, IdThatCannotBeStoredIsReportedAgain) {
  Collector c;
  c.collect({1, 2, 3});  // 4 buckets, bound 3: the next new id needs growth
  // The first collect reserved room for only three slots. Making room for the fourth now leaves
  // the growth of the map as the allocation that fails.
  ASSERT_TRUE(c.slots.reserve(4));
  failSystemAllocationAt(1, true);
  EXPECT_EQ(c.collect({1, 2, 3, 4}), (Ids{4}));
  failSystemAllocationAt(-1);
  EXPECT_EQ(c.collect({1, 2, 3, 4}), (Ids{4}));
  EXPECT_EQ(c.collect({1, 2, 3, 4}), Ids{});
}

// Against a plain set of the previous profile's ids, over profiles in which
// ids appear, persist and die the way live heap samples do.
TEST(SampleGenerationMap, MatchesPreviousProfileModel) {
  Collector c;
  // A fixed seed, so that a failing round can be repeated.
  std::mt19937_64 rng(20240611);
  std::set<uint64_t> previous;
  Ids live;
  uint64_t nextId = 1;
  for (int round = 0; round < 300; ++round) {
    Ids survivors;
    for (uint64_t id : live) {
      if (rng() % 4 != 0) survivors.push_back(id);
    }
    int born = static_cast<int>(rng() % 200);
    for (int i = 0; i < born; ++i) survivors.push_back(nextId++);
    // If this id also survived above, the profile now lists it twice, so liveCount is compared
    // with the size of a set and not with that of the profile.
    if (round % 37 == 0 && !live.empty()) survivors.push_back(live.front());  // revived id
    std::shuffle(survivors.begin(), survivors.end(), rng);
    live = survivors;

    Ids expected;
    for (uint64_t id : live) {
      if (previous.count(id) == 0) expected.push_back(id);
    }
    ASSERT_EQ(c.collect(live), expected) << "round " << round;
    previous = std::set<uint64_t>(live.begin(), live.end());
    ASSERT_EQ(c.map.liveCount, previous.size());
  }
}

}  // namespace
}  // namespace native_ext
