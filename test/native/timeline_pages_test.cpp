/*
 * Files short activations into bucket 0 of a hand-built profiler and checks the chain of pages
 * they form: its order, its behaviour when a page cannot be allocated, and its state after a
 * reset. The profiler is zeroed system memory whose arena supplies the timeline.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

class TimelinePages : public testing::Test {
 protected:
  // The arena has to be set up before newTimelineChunk can draw on it. The zeroed memory also
  // leaves the run's start at 0, so times equal offsets.
  void SetUp() override {
    p = static_cast<Profiler*>(systemAllocateZeroed(sizeof(Profiler)));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(arenaInit(&p->arena, 4 * 1024 * 1024, 1024 * 1024));
    p->timeline = newTimelineChunk(p);
    ASSERT_NE(p->timeline, nullptr);
  }

  // The arena is a member of the profiler, so its blocks go first.
  void TearDown() override {
    failSystemAllocationAt(-1);
    arenaReleaseBlocks(&p->arena);
    systemRelease(p);
  }

  // Activation number i of bucket 0: [i, i + 1] ns.
  void file(int i) {
    Activation a{};
    a.startNs = i;
    a.endNs = i + 1;
    fileActivation(p, a);
  }

  Profiler* p = nullptr;
};

// Filings go straight to the bucket's last page; the chain they build must
// still hold every activation once, in filing order, 64 to a page.
TEST_F(TimelinePages, ManyFilingsFillPagesInOrder) {
  const int total = 5 * kActivationsPerPage + 3;
  for (int i = 0; i < total; ++i) file(i);
  int seen = 0;
  int pages = 0;
  for (TimelineBucket* page = bucketAt(p, 0); page != nullptr; page = page->next) {
    ++pages;
    EXPECT_EQ(page->count, page->next != nullptr ? kActivationsPerPage : 3);
    EXPECT_EQ(page->indexInChunk, 0);
    EXPECT_EQ(page->chunk, p->timeline);
    for (int64_t k = 0; k < page->count; ++k) EXPECT_EQ(page->activations[k].startNs, seen++);
  }
  EXPECT_EQ(pages, 6);
  EXPECT_EQ(seen, total);
  // Time total is the inclusive end of the last activation, and nothing starts there.
  ASSERT_NE(findActivation(p, total), nullptr);
  EXPECT_EQ(findActivation(p, total)->startNs, total - 1);
}

TEST_F(TimelinePages, PageThatCannotBeAllocatedLosesOnlyThatFiling) {
  for (int i = 0; i < kActivationsPerPage; ++i) file(i);
  // Use up the arena so that the next page needs a new block.
  while (blockAllocate(p->arena.head, 16) != nullptr) {
  }
  failSystemAllocationAt(1);
  // The head page is full, so this filing needs a page and is dropped. The link stays null, and
  // the next filing tries again.
  file(1000);
  failSystemAllocationAt(-1);
  file(2000);
  file(2001);
  TimelineBucket* head = bucketAt(p, 0);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->next, nullptr);
  EXPECT_EQ(head->next->count, 2);
  EXPECT_EQ(head->next->activations[0].startNs, 2000);
  EXPECT_EQ(head->next->activations[1].startNs, 2001);
  EXPECT_EQ(findActivation(p, 1000), nullptr);
}

TEST_F(TimelinePages, ResetStartsEveryBucketEmptyAgain) {
  for (int i = 0; i < 2 * kActivationsPerPage; ++i) file(i);
  // SetUp makes no activation map, so this test creates one before the reset and destroys it
  // itself.
  p->activationMap = hashTableCreate<ActivationMap>();
  resetProfilerRun(p);
  file(7);
  TimelineBucket* head = bucketAt(p, 0);
  EXPECT_EQ(head->count, 1);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(findActivation(p, 7)->startNs, 7);
  p->activationMap->destroy();
}

}  // namespace
}  // namespace native_ext
