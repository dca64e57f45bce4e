/*
 * Tests the growable stack of node and parent id pairs: its growth steps, its last-in first-out
 * order and what it keeps when an allocation fails. The fixture owns one stack and frees its array
 * after each test. Failures are injected through a process-wide hook, which teardown switches off
 * so that none leaks into the next test.
 */
#include "native_ext/memory_profiling/heap_tree_stack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

struct FakeNode {
  int id;
};

using Stack = HeapTreeStack<FakeNode>;

class HeapTreeStackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    failSystemAllocationAt(-1);
    systemRelease(stack.entries);
  }
  Stack stack{};
};

TEST_F(HeapTreeStackTest, GrowsByHalfOfPairsPlusOne) {
  ASSERT_TRUE(stack.reserve(kHeapTreeStackReservedPairs));
  std::vector<FakeNode> nodes(300);
  std::vector<size_t> capacities;
  for (FakeNode& node : nodes) {
    size_t before = stack.capacity;
    ASSERT_TRUE(stack.push(&node, 0));
    if (stack.capacity != before) capacities.push_back(stack.capacity);
  }
  // Growth takes the pairs needed plus half of that: from 128, a push needs 129, and 129 + 64 =
  // 193; then 194 + 97 = 291 and 292 + 146 = 438.
  EXPECT_EQ(capacities, (std::vector<size_t>{193, 291, 438}));

  Stack fromEmpty{};
  std::vector<size_t> early;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(fromEmpty.push(&nodes[0], 0));
    early.push_back(fromEmpty.capacity);
  }
  EXPECT_EQ(early, (std::vector<size_t>{1, 3, 3, 6, 6, 6, 10}));
  // This stack is local, so the fixture's teardown does not free it.
  systemRelease(fromEmpty.entries);
}

TEST_F(HeapTreeStackTest, PopsLastPushedFirstAndClearKeepsStorage) {
  FakeNode a{1}, b{2}, c{3};
  ASSERT_TRUE(stack.push(&a, 10));
  ASSERT_TRUE(stack.push(&b, 20));
  ASSERT_TRUE(stack.push(&c, 30));
  HeapTreeEntry<FakeNode> top = stack.pop();
  EXPECT_EQ(top.node, &c);
  EXPECT_EQ(top.parentId, 30u);
  EXPECT_EQ(stack.pop().node, &b);
  size_t capacity = stack.capacity;
  stack.clear();
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.capacity, capacity);
  // Refilling within the old capacity needs no allocation at all.
  failSystemAllocationAt(1, true);
  for (size_t i = 0; i < capacity; ++i) EXPECT_TRUE(stack.push(&a, 0));
}

TEST_F(HeapTreeStackTest, FailedGrowthKeepsEveryEntry) {
  ASSERT_TRUE(stack.reserve(4));
  FakeNode nodes[5] = {{0}, {1}, {2}, {3}, {4}};
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(stack.push(&nodes[i], i));
  // Only the next allocation fails, so the same push succeeds further down without the hook being
  // reset.
  failSystemAllocationAt(1);
  EXPECT_FALSE(stack.push(&nodes[4], 4));
  EXPECT_EQ(stack.count, 4u);
  EXPECT_EQ(stack.capacity, 4u);
  EXPECT_FALSE(stack.reserve(SIZE_MAX));  // overflowing byte count: refused before asking
  ASSERT_TRUE(stack.push(&nodes[4], 4));
  // Reading back all five pairs shows that the failed push neither lost an entry nor left a
  // partial one.
  for (int i = 4; i >= 0; --i) {
    HeapTreeEntry<FakeNode> entry = stack.pop();
    EXPECT_EQ(entry.node->id, i);
    EXPECT_EQ(entry.parentId, static_cast<uint32_t>(i));
  }
}

}  // namespace
}  // namespace native_ext
