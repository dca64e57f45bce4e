/*
 * Checks how Profiler records are registered, named, numbered, listed as running and reset between
 * runs. The registry tests append records built by hand or let createProfilerRecord make them,
 * then look them up by name or id and compare addresses. The reset tests fill a HandProfiler with
 * activations and map entries, call resetProfilerRun and compare what is left with what was set
 * before. Several tests arm failSystemAllocationAt so that a chosen allocation fails; passing -1
 * disarms it.
 */
#include "native_ext/profiling/profiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"
#include "profiler_fixture.h"

namespace native_ext {
namespace {

using testing_support::activation;
using testing_support::HandProfiler;

// Each test starts from an empty registry of its own.
class Registry : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, so an armed failure cannot leak
  // into the next test. Only the pointer array is freed: the Profilers behind it are locals of the
  // test or are discarded by it.
  void TearDown() override {
    failSystemAllocationAt(-1);
    systemRelease(registry.entries);
  }

  ProfilerRegistry registry{};
};

Profiler named(const std::string& name, int32_t id = 0) {
  Profiler p{};
  // The length is kept apart from the bytes because a name may contain NULs, so its end cannot be
  // found by searching for one.
  std::memcpy(p.name, name.data(), name.size());
  p.nameLength = name.size();
  p.id = id;
  return p;
}

ProfilerOptions optionsNamed(const std::string& name) {
  ProfilerOptions o{};
  // These settings differ from the zeros of a blank record, so one that is not copied shows up in
  // the creation test.
  o.samplingIntervalMicroseconds = 250;
  o.onlyFilteredStacktraces = true;
  o.maxSampleCutoffDelayNanos = 7000;
  std::memcpy(o.name, name.data(), name.size());
  o.nameLength = name.size();
  return o;
}

TEST_F(Registry, GrowsByHalfAgainPlusOne) {
  // Sized up front, because the registry stores the addresses of these elements and a vector that
  // grew later would move them.
  std::vector<Profiler> records(40);
  std::vector<size_t> capacities;
  for (Profiler& p : records) {
    ASSERT_TRUE(registryAppend(&registry, &p));
    if (capacities.empty() || capacities.back() != registry.capacity) {
      capacities.push_back(registry.capacity);
    }
  }
  // A full array grows to the count now needed plus half of it, rounded down. The second append
  // needs 2 and gets 2 + 1 = 3, the fourth needs 4 and gets 6, and the fortieth needs 40 and gets
  // 60.
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 3, 6, 10, 16, 25, 39, 60}));
  ASSERT_EQ(registry.count, records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(registry.entries[i], &records[i]);
}

TEST_F(Registry, FailedGrowthLeavesTheRegistryAsItWas) {
  Profiler a{}, b{}, c{};
  ASSERT_TRUE(registryAppend(&registry, &a));
  failSystemAllocationAt(1);
  EXPECT_FALSE(registryAppend(&registry, &b));
  EXPECT_EQ(registry.count, 1u);
  EXPECT_EQ(registry.capacity, 1u);
  EXPECT_EQ(registry.entries[0], &a);
  // The armed failure hit the append of b and is used up, so this growth succeeds without
  // disarming. c takes the slot b would have had, which shows that the failed append left no gap.
  ASSERT_TRUE(registryAppend(&registry, &c));
  EXPECT_EQ(registry.entries[0], &a);
  EXPECT_EQ(registry.entries[1], &c);
}

TEST_F(Registry, NamesCompareByLengthAndBytes) {
  const std::string full(64, 'n');
  const std::string prefix(63, 'n');
  // The explicit length keeps the bytes after the NUL. A comparison that stopped there would
  // confuse this name with "a", which is registered too, and with the "a\0c" looked up below.
  const std::string withNul("a\0b", 3);
  std::vector<Profiler> records = {named("checkout", 0), named(full, 1), named(prefix, 2),
                                   named(withNul, 3), named("a", 4)};
  // The records are complete before the first address is taken, so the pointers in the registry
  // stay valid.
  for (Profiler& p : records) ASSERT_TRUE(registryAppend(&registry, &p));

  struct Case {
    std::string name;
    int32_t id;  // -1: not found
  };
  const Case cases[] = {
      {"checkout", 0},
      {full, 1},
      {prefix, 2},
      {withNul, 3},
      {"a", 4},
      {"Checkout", -1},
      {"checkou", -1},
      {"checkout-0", -1},
      {std::string("a\0c", 3), -1},
      {std::string("a\0", 2), -1},
  };
  for (const Case& c : cases) {
    Profiler* p = findProfilerByName(registry, c.name.data(), c.name.size());
    if (c.id < 0) {
      EXPECT_EQ(p, nullptr) << c.name.size() << " bytes";
    } else {
      ASSERT_NE(p, nullptr) << c.name.size() << " bytes";
      EXPECT_EQ(p->id, c.id);
    }
  }
}

TEST_F(Registry, IdsAreLookedUpInRegistryOrder) {
  std::vector<Profiler> records = {named("x", 5), named("y", 7), named("z", 9)};
  for (Profiler& p : records) ASSERT_TRUE(registryAppend(&registry, &p));
  // The ids are neither contiguous nor equal to positions: 7 sits at index 1, so using the id as
  // an index would miss it.
  EXPECT_EQ(findProfilerById(registry, 7), &records[1]);
  EXPECT_EQ(findProfilerById(registry, 9), &records[2]);
  // 8 lies between two held ids, while 0 and -5 lie below the first one; all three have to miss.
  EXPECT_EQ(findProfilerById(registry, 8), nullptr);
  EXPECT_EQ(findProfilerById(registry, 0), nullptr);
  EXPECT_EQ(findProfilerById(registry, -5), nullptr);
}

TEST_F(Registry, CreationStoresTheWholeNameAndDrawsIds) {
  const std::string full(64, 'q');
  Profiler* first = createProfilerRecord(&registry, optionsNamed(full));
  ASSERT_NE(first, nullptr);
  Profiler* second = createProfilerRecord(&registry, optionsNamed(std::string("x\0y", 3)));
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(first->id, 0);
  EXPECT_EQ(second->id, 1);
  EXPECT_EQ(findProfilerByName(registry, full.data(), 64), first);
  EXPECT_EQ(findProfilerByName(registry, full.data(), 63), nullptr);
  EXPECT_EQ(findProfilerByName(registry, "x\0y", 3), second);
  // "x" is what "x\0y" would shrink to if creation copied the name as a C string.
  EXPECT_EQ(findProfilerByName(registry, "x", 1), nullptr);

  EXPECT_FALSE(first->running);
  EXPECT_EQ(first->profileIndex, 0);
  EXPECT_NE(first->timeline, nullptr);
  EXPECT_EQ(first->arena.head->capacity, kProfilerArenaBlockBytes);
  EXPECT_EQ(first->arena.blockSize, kProfilerArenaBlockBytes);
  // 250 microseconds from the options times 1000.
  EXPECT_EQ(first->samplingIntervalNanos, 250000);
  EXPECT_TRUE(first->onlyFilteredStacktraces);
  EXPECT_EQ(first->maxSampleCutoffDelayNanos, 7000);

  // TearDown does not free Profilers, so the test discards them itself. Taking the later one first
  // also checks that an entry can leave while an earlier one stays.
  discardProfilerRecord(second);
  discardProfilerRecord(first);
  EXPECT_EQ(registry.count, 0u);
}

TEST_F(Registry, FailedCreationRemovesItsEntryButKeepsTheId) {
  // Allocations in creation order: record, registry array, arena block,
  // activation map, trace-id filter set.
  struct Case {
    int64_t failing;
    int32_t idsConsumed;
  };
  // The id is drawn after the record is allocated and before the registry array grows. Failing
  // allocation 1 therefore leaves the next id at 10, while failing any of 2 to 5 uses up 10 and
  // leaves it at 11.
  const Case cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  for (const Case& c : cases) {
    // Each case needs a registry with no array. Capacity left from the case before would let the
    // append succeed without allocating, and the failure numbers would then point at other steps.
    systemRelease(registry.entries);
    registry = ProfilerRegistry{};
    registry.nextProfilerId = 10;
    failSystemAllocationAt(c.failing);
    EXPECT_EQ(createProfilerRecord(&registry, optionsNamed("doomed")), nullptr) << c.failing;
    failSystemAllocationAt(-1);
    EXPECT_EQ(registry.count, 0u) << c.failing;
    EXPECT_EQ(findProfilerByName(registry, "doomed", 6), nullptr) << c.failing;
    EXPECT_EQ(registry.nextProfilerId, 10 + c.idsConsumed) << c.failing;
  }
  // Past the last allocation nothing fails.
  failSystemAllocationAt(6);
  Profiler* p = createProfilerRecord(&registry, optionsNamed("doomed"));
  failSystemAllocationAt(-1);
  ASSERT_NE(p, nullptr);
  // The last case drew 10 and lost it, so the next id is 11: a failed creation leaves a gap
  // instead of handing its id out again.
  EXPECT_EQ(p->id, 11);
  discardProfilerRecord(p);
}

// Two isolates' registries: ids from 0 in each, names and running lists
// apart, and a released registry frees its Profilers but keeps counting.
TEST(Registries, AreIndependentAndReleaseTheirProfilers) {
  ProfilerRegistry a{}, b{};
  Profiler* a0 = createProfilerRecord(&a, optionsNamed("same"));
  Profiler* a1 = createProfilerRecord(&a, optionsNamed("other"));
  Profiler* b0 = createProfilerRecord(&b, optionsNamed("same"));
  ASSERT_NE(a0, nullptr);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(b0, nullptr);
  EXPECT_EQ(a0->id, 0);
  EXPECT_EQ(a1->id, 1);
  EXPECT_EQ(b0->id, 0);
  EXPECT_EQ(findProfilerByName(a, "same", 4), a0);
  EXPECT_EQ(findProfilerByName(b, "same", 4), b0);
  EXPECT_EQ(findProfilerByName(b, "other", 5), nullptr);
  EXPECT_EQ(findProfilerById(b, 1), nullptr);

  setProfilerRunning(a1, true);
  setProfilerRunning(b0, true);
  // a0 was never started, so a1 is alone in its list although it is the second entry of the
  // registry.
  EXPECT_EQ(a.runningProfilers, a1);
  EXPECT_EQ(a1->nextRunning, nullptr);
  EXPECT_EQ(b.runningProfilers, b0);
  setProfilerRunning(b0, false);
  EXPECT_EQ(a.runningProfilers, a1);
  EXPECT_EQ(b.runningProfilers, nullptr);

  releaseProfilerRegistry(&a);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.entries, nullptr);
  EXPECT_EQ(a.runningProfilers, nullptr);
  EXPECT_EQ(findProfilerByName(a, "same", 4), nullptr);
  EXPECT_EQ(findProfilerByName(b, "same", 4), b0);
  Profiler* again = createProfilerRecord(&a, optionsNamed("same"));
  ASSERT_NE(again, nullptr);
  // The ids 0 and 1 went to the released Profilers and are not given out again, so an old id
  // cannot come to mean a new Profiler.
  EXPECT_EQ(again->id, 2);
  releaseProfilerRegistry(&a);
  releaseProfilerRegistry(&b);
  // The second release finds b already empty and has to be harmless.
  releaseProfilerRegistry(&b);
}

TEST(ResetProfilerRun, DropsTheRunAndKeepsEverythingElse) {
  HandProfiler h(2 << 20, 2 << 20, 5000000000);
  Profiler& p = h.p;
  // The flag is set directly, not through setProfilerRunning, since this test looks at the field
  // alone and not at the running list.
  p.running = true;
  p.onlyFilteredStacktraces = true;
  p.samplingIntervalNanos = 1000000;
  p.maxSampleCutoffDelayNanos = 42;
  p.profileIndex = 1;
  p.sampleCutoffNanos = 5000000100;
  p.wallStartNanos = 123;

  for (uint32_t key : {11u, 12u, 13u, 14u, 15u}) {
    PutResult r = p.activationMap->put(key);
    ASSERT_EQ(r.outcome, kPutInserted);
    // put only provides the slot; its value is set up separately through the returned index.
    initContextActivations(&p.activationMap->values[r.index]);
  }
  ASSERT_EQ(p.traceIdFilters->put(0xfeedu).outcome, kPutInserted);
  // Enough copies for overflow pages and a second chunk, so several blocks.
  for (int i = 0; i < 200; ++i) {
    // Each activation lasts 50 seconds and starts 1 ns after the one before, so all 200 overlap
    // and crowd into the same buckets.
    fileActivation(&p, activation(p.hrStartNanos + i, p.hrStartNanos + 50000000000 + i, i));
  }
  // Without a second chunk and a second arena block the reset would have nothing to drop, and the
  // checks after it would prove little.
  ASSERT_NE(p.timeline->next, nullptr);
  ASSERT_NE(p.arena.head->next, nullptr);
  const uint32_t buckets = p.activationMap->bucketCount;

  resetProfilerRun(&p);

  EXPECT_EQ(p.activationMap->liveCount, 0u);
  EXPECT_EQ(p.activationMap->occupiedCount, 0u);
  EXPECT_EQ(p.activationMap->bucketCount, buckets);
  for (uint32_t key : {11u, 12u, 13u, 14u, 15u}) {
    // get answers bucketCount, one past the last slot, for a key that is not held. The inequality
    // on the filter set below therefore means that its key survived.
    EXPECT_EQ(p.activationMap->get(key), p.activationMap->bucketCount);
  }
  EXPECT_NE(p.traceIdFilters->get(0xfeedu), p.traceIdFilters->bucketCount);

  // The arena was emptied: its first block in use, holding only the fresh
  // chunk; with no run before this one, no other block is kept.
  EXPECT_EQ(p.arena.head, p.arena.first);
  EXPECT_EQ(p.arena.head->next, nullptr);
  EXPECT_EQ(p.arena.freeList, nullptr);
  // The block may hold the chunk plus at most one alignment step of padding, so anything left over
  // from the old run would exceed this.
  EXPECT_LE(p.arena.head->used, sizeof(TimelineChunk) + kArenaAlignment);
  ASSERT_NE(p.timeline, nullptr);
  EXPECT_EQ(p.timeline->next, nullptr);
  for (int64_t i = 0; i < kBucketsPerChunk; ++i) {
    EXPECT_EQ(p.timeline->buckets[i].count, 0);
    EXPECT_EQ(p.timeline->buckets[i].next, nullptr);
    EXPECT_EQ(p.timeline->buckets[i].indexInChunk, i);
    EXPECT_EQ(p.timeline->buckets[i].chunk, p.timeline);
  }
  // Activations 0 to 10 all covered this time before the reset, so a miss shows that the old
  // timeline can no longer be reached.
  EXPECT_EQ(findActivation(&p, p.hrStartNanos + 10), nullptr);

  EXPECT_TRUE(p.running);
  EXPECT_TRUE(p.onlyFilteredStacktraces);
  EXPECT_EQ(p.samplingIntervalNanos, 1000000);
  EXPECT_EQ(p.maxSampleCutoffDelayNanos, 42);
  EXPECT_EQ(p.profileIndex, 1);
  EXPECT_EQ(p.hrStartNanos, 5000000000);
  EXPECT_EQ(p.sampleCutoffNanos, 5000000100);
  EXPECT_EQ(p.wallStartNanos, 123);
}

TEST(ResetProfilerRun, ReusesBlocksWithoutTheSystemAllocator) {
  HandProfiler h(2 << 20, 2 << 20, 0);
  for (int i = 0; i < 100; ++i) fileActivation(&h.p, activation(i, 40000000000 + i, i));
  // Every allocation from here on fails, so both the fresh chunk and the activation filed after it
  // have to come from blocks the arena already owns.
  failSystemAllocationAt(1, true);
  resetProfilerRun(&h.p);
  ASSERT_NE(h.p.timeline, nullptr);
  fileActivation(&h.p, activation(10, 20, 1));
  EXPECT_NE(findActivation(&h.p, 15), nullptr);
}

// A spike of open contexts grows the map to millions of buckets; the reset
// hands such a map back and starts the next run with an empty one.
TEST(ResetProfilerRun, ReplacesAMapGrownPastTheKeptSize) {
  HandProfiler h(2 << 20, 2 << 20, 0);
  // A reference to the profiler's own pointer, so the checks after a reset read whichever map the
  // profiler holds by then.
  ActivationMap*& map = h.p.activationMap;
  auto fill = [&](uint32_t keys) {
    for (uint32_t key = 1; key <= keys; ++key) {
      PutResult r = map->put(key);
      // A failed ASSERT in here leaves only the lambda; the test itself goes on.
      ASSERT_NE(r.outcome, kPutFailed);
      initContextActivations(&map->values[r.index]);
    }
  };
  fill(kMaxKeptActivationBuckets / 2);
  const uint32_t keptBuckets = map->bucketCount;
  ASSERT_LE(keptBuckets, kMaxKeptActivationBuckets);
  resetProfilerRun(&h.p);
  EXPECT_EQ(map->bucketCount, keptBuckets);
  EXPECT_EQ(map->liveCount, 0u);

  // As many keys as the kept limit has buckets: the table cannot be that full, so it has to grow
  // past the limit.
  fill(kMaxKeptActivationBuckets);
  ASSERT_GT(map->bucketCount, kMaxKeptActivationBuckets);
  resetProfilerRun(&h.p);
  EXPECT_EQ(map->bucketCount, 0u);
  EXPECT_EQ(map->liveCount, 0u);
  // With no buckets at all, a lookup has to answer 0, which is also bucketCount and so still reads
  // as a miss.
  EXPECT_EQ(map->get(7), map->bucketCount);
  fill(3);
  EXPECT_NE(map->get(3), map->bucketCount);

  // Without memory for a fresh table the grown one is emptied and kept.
  fill(kMaxKeptActivationBuckets);
  const uint32_t grown = map->bucketCount;
  // Only the first allocation fails, and it is the one the reset makes for the fresh table.
  failSystemAllocationAt(1);
  resetProfilerRun(&h.p);
  failSystemAllocationAt(-1);
  EXPECT_EQ(map->bucketCount, grown);
  EXPECT_EQ(map->liveCount, 0u);
  EXPECT_EQ(map->get(3), map->bucketCount);
}

// A start of p from nothing logs all code into the others that run or log
// eagerly, never into p itself.
TEST_F(Registry, CodeListenersAreTheOthersThatRunOrLogEagerly) {
  std::vector<Profiler> records;
  // Addresses are taken only in the loop after this one, since push_back may still move the
  // records.
  for (int32_t id = 0; id < 4; ++id) records.push_back(named("p" + std::to_string(id), id));
  for (Profiler& p : records) {
    p.registry = &registry;
    ASSERT_TRUE(registryAppend(&registry, &p));
  }
  EXPECT_EQ(otherCodeListeners(&records[0]), 0);
  records[1].running = true;
  records[2].eagerLogging = true;
  records[3].running = true;
  records[3].eagerLogging = true;
  // Profilers 1, 2 and 3 count; 3 both runs and logs eagerly but counts once. Asked from 1, only 2
  // and 3 remain.
  EXPECT_EQ(otherCodeListeners(&records[0]), 3);
  EXPECT_EQ(otherCodeListeners(&records[1]), 2);
  EXPECT_EQ(otherCodeListeners(&records[3]), 2);
  records[0].running = true;
  EXPECT_EQ(otherCodeListeners(&records[2]), 3);
}

TEST(EngineSamplingInterval, FloorsAtOneMicrosecond) {
  const struct {
    int32_t micros;
    int32_t engine;
  } cases[] = {{1000, 1000}, {1, 1}, {0, 1}, {-1, 1}, {INT32_MIN, 1}, {INT32_MAX, INT32_MAX}};
  // The interval is stored in nanoseconds and converted back for the engine. INT32_MAX
  // microseconds are 2147483647000 ns, far past 32 bits, and still have to return unchanged, while
  // zero and negative inputs end at 1.
  for (const auto& c : cases) {
    Profiler p{};
    ProfilerOptions options = optionsNamed("interval");
    options.samplingIntervalMicroseconds = c.micros;
    copyProfilerOptions(&p, options);
    EXPECT_EQ(engineSamplingInterval(&p), c.engine) << c.micros;
  }
}

// The running list follows every change of running, in registry (id) order,
// whatever order the profilers start and stop in.
TEST(RunningProfilers, FollowRunningInRegistryOrder) {
  ProfilerRegistry registry{};
  std::vector<Profiler> records;
  for (int32_t id = 0; id < 5; ++id) records.push_back(named("p" + std::to_string(id), id));
  // The records point to the registry but are never appended to it, so the order of the running
  // list has to come from their ids and not from the entries.
  for (Profiler& p : records) p.registry = &registry;
  auto listed = [&registry] {
    std::vector<int32_t> ids;
    for (Profiler* p = registry.runningProfilers; p != nullptr; p = p->nextRunning) {
      ids.push_back(p->id);
    }
    return ids;
  };
  struct Step {
    int32_t id;
    bool running;
    std::vector<int32_t> expected;
  };
  // The steps build on each other. Starting 3 a second time must not list it twice, and stopping
  // 2, which never ran, must leave the list alone.
  const Step steps[] = {
      {3, true, {3}},          {1, true, {1, 3}},       {4, true, {1, 3, 4}},
      {0, true, {0, 1, 3, 4}}, {3, true, {0, 1, 3, 4}}, {1, false, {0, 3, 4}},
      {2, false, {0, 3, 4}},   {4, false, {0, 3}},      {0, false, {3}},
      {3, false, {}},
  };
  for (const Step& step : steps) {
    setProfilerRunning(&records[step.id], step.running);
    EXPECT_EQ(records[step.id].running, step.running) << step.id;
    EXPECT_EQ(listed(), step.expected) << step.id << " " << step.running;
  }
}

}  // namespace
}  // namespace native_ext
