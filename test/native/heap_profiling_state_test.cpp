#include "native_ext/memory_profiling/heap_profiling_state.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace native_ext {
namespace {

struct FakeNode {
  uint32_t id;
};

TEST(HeapProfilingState, StartsIdleWithRoomForTheWalk) {
  HeapProfilingState<FakeNode> s;
  s.heapProfilingStarted = true;
  s.heapCollectGeneration = 9;
  initHeapProfilingState(&s);
  EXPECT_FALSE(s.heapProfilingStarted);
  EXPECT_EQ(s.heapCollectGeneration, 0u);
  EXPECT_EQ(s.sampleGenerations.bucketCount, 0u);
  EXPECT_GE(s.heapTreeStack.capacity, kHeapTreeStackReservedPairs);
  releaseHeapProfilingState(&s);
}

// After use, release frees the map, the slots and the stack (the sanitizer
// build reports any of them left) and leaves a state that works again.
TEST(HeapProfilingState, ReleaseFreesEverythingAndLeavesItUsable) {
  HeapProfilingState<FakeNode> s;
  initHeapProfilingState(&s);
  FakeNode nodes[300];
  for (uint32_t i = 0; i < 300; ++i) {
    nodes[i].id = i;
    ASSERT_TRUE(s.heapTreeStack.push(&nodes[i], i));
    ASSERT_NE(s.sampleGenerations.put(1000u + i).outcome, kPutFailed);
  }
  ASSERT_TRUE(s.sampleSlots.reserve(300));
  s.heapProfilingStarted = true;
  s.heapCollectGeneration = 4;

  releaseHeapProfilingState(&s);
  EXPECT_FALSE(s.heapProfilingStarted);
  EXPECT_EQ(s.heapCollectGeneration, 0u);
  EXPECT_EQ(s.sampleGenerations.bucketCount, 0u);
  EXPECT_EQ(s.sampleGenerations.get(1000u), 0u);
  EXPECT_EQ(s.sampleSlots.slots, nullptr);
  EXPECT_EQ(s.sampleSlots.capacity, 0u);
  EXPECT_EQ(s.heapTreeStack.entries, nullptr);
  EXPECT_EQ(s.heapTreeStack.count, 0u);

  ASSERT_NE(s.sampleGenerations.put(7u).outcome, kPutFailed);
  EXPECT_NE(s.sampleGenerations.get(7u), s.sampleGenerations.bucketCount);
  releaseHeapProfilingState(&s);
}

}  // namespace
}  // namespace native_ext
