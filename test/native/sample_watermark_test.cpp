#include "native_ext/memory_profiling/sample_watermark.h"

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
using Samples = std::vector<SampleFacts>;

Samples samplesOf(const Ids& ids) {
  Samples samples;
  for (uint64_t id : ids) samples.push_back({id, static_cast<uint32_t>(id % 7), 64});
  return samples;
}

// One collect as the add-on does it: list the samples above the watermark,
// then remember the whole profile.
struct Collector {
  SampleWatermark mark{};
  bool newRun = false;  // what the latest scan said

  Ids collect(const Samples& profile) {
    auto facts = [](const SampleFacts& sample) { return sample; };
    SampleScan scan = scanProfileSamples(mark, profile, facts);
    newRun = scan.newRun;
    Ids fresh;
    for (const SampleFacts& sample : profile) {
      if (sample.id > mark.maxId) fresh.push_back(sample.id);
    }
    EXPECT_EQ(scan.fresh, fresh.size());
    rememberProfileSamples(&mark, profile, facts);
    return fresh;
  }
  Ids collect(const Ids& ids) { return collect(samplesOf(ids)); }

  ~Collector() {
    failSystemAllocationAt(-1);
    systemRelease(mark.filter.items);
  }
};

TEST(SampleWatermark, ListsEachSampleOnceWhileItStaysInTheProfile) {
  Collector c;
  EXPECT_EQ(c.collect(Ids{5, 1, 9}), (Ids{5, 1, 9}));
  EXPECT_EQ(c.collect(Ids{5, 1, 9}), Ids{});
  EXPECT_EQ(c.collect(Ids{9, 5, 1, 12}), (Ids{12}));
  EXPECT_EQ(c.collect(Ids{12, 1}), Ids{});
  EXPECT_EQ(c.collect(Ids{}), Ids{});
  // After an empty profile nothing older can be alive: all is new.
  EXPECT_EQ(c.collect(Ids{20, 14}), (Ids{20, 14}));
  EXPECT_FALSE(c.newRun);
}

TEST(SampleWatermark, KeepsTheHighestIdAndTheCountOfTheLatestProfile) {
  Collector c;
  Ids first;
  for (uint64_t id = 1; id <= 1000; ++id) first.push_back(id);
  c.collect(first);
  EXPECT_EQ(c.mark.maxId, 1000u);
  EXPECT_EQ(c.mark.count, 1000u);
  c.collect(Ids{3, 500, 1001, 1u << 30});
  EXPECT_EQ(c.mark.maxId, 1u << 30);
  EXPECT_EQ(c.mark.count, 4u);
  EXPECT_FALSE(c.newRun);
}

TEST(SampleWatermark, RepeatedIdInOneProfileIsNoNewRun) {
  Collector c;
  c.collect(Ids{7, 7, 8});
  EXPECT_EQ(c.collect(Ids{8, 7, 8}), Ids{});
  EXPECT_FALSE(c.newRun);
}

// Within one run a sample at or below the watermark is one of the last
// profile's, with the same node and bytes, and there are no more of them than
// the last profile had. A profile that breaks this comes from another run.
TEST(SampleWatermark, ScanTellsAProfileOfAnotherRun) {
  struct Case {
    const char* label;
    Samples next;
    bool newRun;
  };
  const Samples last = {{1, 7, 100}, {2, 7, 100}, {5, 8, 300}};
  const Case cases[] = {
      {"the same samples", last, false},
      {"some gone, some new above", {{5, 8, 300}, {6, 9, 100}, {900, 7, 100}}, false},
      {"nothing left", {}, false},
      {"all new above", {{6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 1, 1}}, false},
      {"an id below the highest that it lacked", {{1, 7, 100}, {3, 7, 100}}, true},
      {"ids from 1 again, one it lacked", {{1, 7, 100}, {2, 7, 100}, {4, 7, 100}}, true},
      {"one of its ids at another node", {{1, 7, 100}, {2, 9, 100}}, true},
      {"one of its ids with other bytes", {{5, 8, 301}}, true},
      {"more at or below the highest than it had",
       {{1, 7, 100}, {1, 7, 100}, {2, 7, 100}, {5, 8, 300}},
       true},
  };
  for (const Case& k : cases) {
    Collector c;
    c.collect(last);
    EXPECT_FALSE(c.newRun) << k.label;
    c.collect(k.next);
    EXPECT_EQ(c.newRun, k.newRun) << k.label;
  }
}

TEST(SampleWatermark, ProfileNoLargerThanBeforeNeedsNoAllocation) {
  Collector c;
  Ids profile;
  for (uint64_t id = 1; id <= 5000; id += 3) profile.push_back(id);
  c.collect(profile);
  failSystemAllocationAt(1, true);
  EXPECT_EQ(c.collect(profile), Ids{});
  Ids shrunk(profile.begin(), profile.begin() + 100);
  EXPECT_EQ(c.collect(shrunk), Ids{});
  EXPECT_NE(c.mark.filterWords, 0u);
  EXPECT_FALSE(c.newRun);
}

// Without room for the filter the count still tells a larger run apart, and
// nothing of one run passes for another run.
TEST(SampleWatermark, FilterThatCannotGrowLeavesTheCount) {
  Collector c;
  c.collect(Ids{1, 2, 3});
  Ids grown;
  for (uint64_t id = 1; id <= 400; ++id) grown.push_back(id);
  failSystemAllocationAt(1, true);
  EXPECT_EQ(c.collect(grown).size(), 397u);
  EXPECT_EQ(c.mark.filterWords, 0u);
  EXPECT_EQ(c.collect(grown), Ids{});
  EXPECT_FALSE(c.newRun);
  Ids restarted;
  for (uint64_t id = 1; id <= 401; ++id) restarted.push_back(id);
  std::reverse(restarted.begin(), restarted.end());
  restarted.erase(restarted.begin());  // 400 ids again: the count cannot tell
  c.collect(restarted);
  EXPECT_FALSE(c.newRun);
  restarted.push_back(399);  // one more at or below the highest than it had
  c.collect(restarted);
  EXPECT_TRUE(c.newRun);
}

// Profiles in which samples appear, persist and die the way live heap samples
// do, checked against a plain set of the previous profile's ids.
TEST(SampleWatermark, MatchesPreviousProfileModel) {
  Collector c;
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
    std::shuffle(survivors.begin(), survivors.end(), rng);
    live = survivors;

    Ids expected;
    for (uint64_t id : live) {
      if (previous.count(id) == 0) expected.push_back(id);
    }
    ASSERT_EQ(c.collect(live), expected) << "round " << round;
    ASSERT_FALSE(c.newRun) << "round " << round;
    previous = std::set<uint64_t>(live.begin(), live.end());
  }
}

// A run that starts again from 1 beside the survivors of a long one: each new
// sample at or below the old watermark has a chance of at most 1 in 8 to pass
// the filter, so a handful of them already give the restart away.
TEST(SampleWatermark, RestartedRunIsToldApart) {
  std::mt19937_64 rng(7);
  int told = 0;
  const int trials = 200;
  for (int trial = 0; trial < trials; ++trial) {
    Collector c;
    Ids old;
    for (uint64_t id = 1; id <= 2000; ++id) {
      if (rng() % 3 == 0) old.push_back(id);  // the rest died
    }
    c.collect(old);
    Samples restarted;
    for (uint64_t id = 1; id <= 12; ++id) {
      restarted.push_back({id, static_cast<uint32_t>(rng() % 50), 64});
    }
    c.collect(restarted);
    told += c.newRun ? 1 : 0;
  }
  EXPECT_EQ(told, trials);
}

TEST(ScratchArray, GrowsByHalfAndKeepsItsStorageOnFailure) {
  ScratchArray<uint32_t> s{};
  ASSERT_TRUE(s.reserve(10));
  EXPECT_EQ(s.capacity, 10u);
  ASSERT_TRUE(s.reserve(11));
  EXPECT_EQ(s.capacity, 15u);
  ASSERT_TRUE(s.reserve(40));
  EXPECT_EQ(s.capacity, 40u);
  uint32_t* before = s.items;
  ASSERT_TRUE(s.reserve(40));
  EXPECT_EQ(s.items, before);
  failSystemAllocationAt(1);
  EXPECT_FALSE(s.reserve(41));
  EXPECT_EQ(s.items, before);
  EXPECT_EQ(s.capacity, 40u);
  EXPECT_FALSE(s.reserve(SIZE_MAX));
  failSystemAllocationAt(-1);
  systemRelease(s.items);
}

}  // namespace
}  // namespace native_ext
