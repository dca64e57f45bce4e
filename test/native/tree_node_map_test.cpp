#include "native_ext/memory_profiling/tree_node_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using Tree = std::vector<TreeNodeFacts>;

struct Trees {
  TreeNodeMap map{};

  // Checks tree against the remembered one, then remembers it.
  bool next(const Tree& tree) {
    bool newRun = treeShowsNewRun(map, tree.data(), tree.size());
    rememberTree(map, tree.data(), tree.size());
    return newRun;
  }

  ~Trees() {
    failSystemAllocationAt(-1);
    systemRelease(map.keys);
    systemRelease(map.flags);
    systemRelease(map.values);
  }
};

TEST(TreeNodeFingerprint, ChangesWithEachPartAndOnlyWithThem) {
  const uint64_t base = treeNodeFingerprint(3, 12, 400, 0xabcdef);
  EXPECT_EQ(treeNodeFingerprint(3, 12, 400, 0xabcdef), base);
  const uint64_t others[] = {
      treeNodeFingerprint(4, 12, 400, 0xabcdef),
      treeNodeFingerprint(3, 13, 400, 0xabcdef),
      treeNodeFingerprint(3, 12, 401, 0xabcdef),
      treeNodeFingerprint(3, 12, 400, 0xabcdee),
      treeNodeFingerprint(12, 3, 400, 0xabcdef),
      treeNodeFingerprint(3, -1, 400, 0xabcdef),
      treeNodeFingerprint(3, 12, 400, 0xabcdefu | (1u << 31)),
  };
  for (uint64_t other : others) EXPECT_NE(other, base);
}

// Within one run nodes keep their ids and fingerprints, new ones take ids
// never used before, and dropped ones never return.
TEST(TreeNodeMap, ARunGoingOnShowsNoNewRun) {
  Trees t;
  EXPECT_FALSE(t.next({{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_FALSE(t.next({{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_FALSE(t.next({{1, 10}, {3, 30}, {4, 40}, {5, 50}}));
  EXPECT_FALSE(t.next({{1, 10}, {5, 50}}));
  // A node the engine added while it built the last profile can be missing
  // from that tree, below its highest id.
  EXPECT_FALSE(t.next({{1, 10}, {5, 50}, {9, 90}, {6, 60}}));
}

TEST(TreeNodeMap, ANodeWithAnotherFingerprintShowsANewRun) {
  struct Case {
    const char* label;
    Tree next;
  };
  const Tree last = {{1, 10}, {2, 20}, {4, 40}};
  const Case cases[] = {
      {"a child", {{1, 10}, {2, 21}}},
      {"the root", {{1, 11}}},
      {"the last one listed", {{3, 30}, {4, 41}}},
  };
  for (const Case& k : cases) {
    Trees t;
    t.next(last);
    EXPECT_TRUE(t.next(k.next)) << k.label;
  }
}

TEST(TreeNodeMap, RemembersOnlyTheLatestTree) {
  Trees t;
  t.next({{1, 10}, {2, 20}, {3, 30}});
  t.next({{1, 10}, {3, 30}});
  EXPECT_EQ(t.map.liveCount, 2u);
  EXPECT_EQ(t.map.get(2), t.map.bucketCount);
  EXPECT_FALSE(t.next({{1, 10}, {2, 21}, {3, 30}}));
  EXPECT_TRUE(t.next({{1, 10}, {2, 22}}));
}

TEST(TreeNodeMap, ANodeNotStoredIsNotChecked) {
  Trees t;
  t.next({{1, 10}, {2, 20}, {3, 30}});  // 4 buckets, bound 3
  failSystemAllocationAt(1, true);
  t.next({{1, 10}, {2, 20}, {3, 30}, {4, 40}});
  failSystemAllocationAt(-1);
  EXPECT_EQ(t.map.liveCount, 3u);
  EXPECT_FALSE(t.next({{1, 10}, {2, 20}, {3, 30}, {4, 41}}));
  EXPECT_EQ(t.map.liveCount, 4u);
}

}  // namespace
}  // namespace native_ext
