/*
 * Checks the lifecycle of the heap profiling state: init must overwrite whatever the fields held,
 * and release must free and reset them. Both tests first put non-default values in the state, so
 * an init or release that skipped a field would show. The second test goes on to use the state
 * again after release, without another init.
 */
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
  s.heapRunWatch.samples.maxId = 9;
  initHeapProfilingState(&s);
  EXPECT_FALSE(s.heapProfilingStarted);
  EXPECT_EQ(s.heapRunWatch.samples.maxId, 0u);
  EXPECT_EQ(s.heapRunWatch.nodes.bucketCount, 0u);
  EXPECT_GE(s.heapTreeStack.capacity, kHeapTreeStackReservedPairs);
  releaseHeapProfilingState(&s);
}

// After use, release frees the remembered tree, the sample filter, the
// tree list and the walk's stack (the sanitizer build reports any of them
// left) and leaves a state that works again.
TEST(HeapProfilingState, ReleaseFreesEverythingAndLeavesItUsable) {
  HeapProfilingState<FakeNode> s;
  initHeapProfilingState(&s);
  FakeNode nodes[300];
  for (uint32_t i = 0; i < 300; ++i) {
    nodes[i].id = i;
    // The entries point into the local array, so release may free only the stack's own storage,
    // not the nodes.
    ASSERT_TRUE(s.heapTreeStack.push(&nodes[i], i));
    ASSERT_NE(s.heapRunWatch.nodes.put(1000u + i).outcome, kPutFailed);
  }
  ASSERT_TRUE(s.heapRunWatch.treeNodes.reserve(300));
  ASSERT_TRUE(s.heapRunWatch.samples.filter.reserve(64));
  s.heapRunWatch.samples.maxId = 4;
  s.heapRunWatch.samplerLost = true;
  s.heapProfilingStarted = true;

  releaseHeapProfilingState(&s);
  EXPECT_FALSE(s.heapProfilingStarted);
  EXPECT_FALSE(s.heapRunWatch.samplerLost);
  EXPECT_EQ(s.heapRunWatch.samples.maxId, 0u);
  EXPECT_EQ(s.heapRunWatch.samples.filter.items, nullptr);
  EXPECT_EQ(s.heapRunWatch.treeNodes.items, nullptr);
  EXPECT_EQ(s.heapRunWatch.treeNodes.capacity, 0u);
  EXPECT_EQ(s.heapRunWatch.nodes.bucketCount, 0u);
  // A lookup that misses returns bucketCount, which is 0 once the table is released.
  EXPECT_EQ(s.heapRunWatch.nodes.get(1000u), 0u);
  EXPECT_EQ(s.heapTreeStack.entries, nullptr);
  EXPECT_EQ(s.heapTreeStack.count, 0u);

  // No init runs in between, so put has to allocate buckets again from the released, zero-bucket
  // state.
  ASSERT_NE(s.heapRunWatch.nodes.put(7u).outcome, kPutFailed);
  EXPECT_NE(s.heapRunWatch.nodes.get(7u), s.heapRunWatch.nodes.bucketCount);
  releaseHeapProfilingState(&s);
}

}  // namespace
}  // namespace native_ext
