/*
 * Drives the activation timeline from filing to lookup on profilers built by hand. fileActivation
 * copies an activation into the buckets its interval touches, adding overflow pages when a bucket
 * is full and chunks when time runs past the chain. findActivation looks only in the bucket its
 * time falls in and picks the covering activation with the latest start. Tags tell the filed
 * activations apart, and two tests refuse system allocations for a while to see what is lost and
 * how filing recovers.
 */
#include "native_ext/profiling/timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "native_ext/profiling/profiler.h"
#include "native_ext/util/system_alloc.h"
#include "profiler_fixture.h"

namespace native_ext {
namespace {

using testing_support::activation;
using testing_support::exactlyOneChunk;
using testing_support::HandProfiler;
using testing_support::tagOf;

constexpr int64_t kMs = 1000000;
// Ten seconds leaves room for activations that begin up to 350 ms before the run while their times
// stay positive.
constexpr int64_t kStart = 10000 * kMs;  // hrStartNanos of every run below
constexpr uint64_t kBigBlock = 4ull << 20;

// Copies of activations held by bucket n, over all its pages.
int64_t storedIn(Profiler* p, int64_t n) {
  int64_t count = 0;
  // bucketAt gives null for a bucket that has no chunk, so such a bucket counts as 0.
  for (TimelineBucket* page = bucketAt(p, n); page != nullptr; page = page->next) {
    count += page->count;
  }
  return count;
}

TEST(Timeline, BucketIndexTruncatesTowardZero) {
  HandProfiler h(kBigBlock, kBigBlock, kStart);
  struct Case {
    int64_t offset;
    int64_t bucket;
  };
  // Integer division rounds toward zero, so bucket 0 takes offsets from both sides of the start,
  // almost two widths in all, and bucket -1 begins only a full width before it. Indexes run on
  // across chunks: 384 is the first one past chunk 0.
  const Case cases[] = {
      {0, 0},
      {kBucketWidthNs - 1, 0},
      {kBucketWidthNs, 1},
      {5 * kBucketWidthNs + 1, 5},
      {-1, 0},  // just before the run's start
      {-(kBucketWidthNs - 1), 0},
      {-kBucketWidthNs, -1},
      {-3 * kBucketWidthNs - 1, -3},
      {384 * kBucketWidthNs, 384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucketIndex(&h.p, kStart + c.offset), c.bucket) << "offset " << c.offset;
  }
}

TEST(Timeline, FilingStoresOneCopyPerTouchedBucket) {
  struct Case {
    const char* what;
    int64_t start, end;  // offsets from the run's start
    std::vector<int64_t> buckets;
  };
  // Buckets are 100 ms wide and ends are inclusive, so 150 to 200 ms also leaves a copy in bucket
  // 2. Copies below bucket 0 are not kept: -250 to 150 ms starts in bucket -2 but is stored in 0
  // and 1 only. An end at -50 ms truncates to bucket 0 and still leaves a copy there, while one at
  // -150 ms falls in bucket -1 and leaves none.
  const Case cases[] = {
      {"inside one bucket", 10 * kMs, 20 * kMs, {0}},
      {"one crossing", 50 * kMs, 150 * kMs, {0, 1}},
      {"three crossings", 50 * kMs, 350 * kMs, {0, 1, 2, 3}},
      {"end exactly on a boundary", 150 * kMs, 200 * kMs, {1, 2}},
      {"start exactly on a boundary", 200 * kMs, 250 * kMs, {2}},
      {"end before start keeps the start bucket", 250 * kMs, 50 * kMs, {2}},
      {"start just before the run", -50 * kMs, 50 * kMs, {0}},
      {"start buckets below 0", -250 * kMs, 150 * kMs, {0, 1}},
      {"ends in bucket -1", -350 * kMs, -150 * kMs, {}},
      {"ends less than a bucket before the run", -250 * kMs, -50 * kMs, {0}},
  };
  for (const Case& c : cases) {
    HandProfiler h(kBigBlock, kBigBlock, kStart);
    fileActivation(&h.p, activation(kStart + c.start, kStart + c.end));
    // No case reaches past bucket 3, so buckets 4 and 5 show that nothing spills over.
    for (int64_t n = 0; n < 6; ++n) {
      bool expected = false;
      for (int64_t b : c.buckets) expected = expected || b == n;
      EXPECT_EQ(storedIn(&h.p, n), expected ? 1 : 0) << c.what << ", bucket " << n;
    }
  }
}

TEST(Timeline, LookupCoversBothEndsInclusive) {
  HandProfiler h(kBigBlock, kBigBlock, kStart);
  const int64_t s = kStart + 120 * kMs, e = kStart + 250 * kMs;
  fileActivation(&h.p, activation(s, e, 7));
  // The first two times fall in bucket 1 and the last two in bucket 2, so both copies are looked
  // up.
  for (int64_t t : {s, s + 1, kStart + 200 * kMs, e}) {
    const Activation* a = findActivation(&h.p, t);
    ASSERT_NE(a, nullptr) << t - kStart;
    EXPECT_EQ(tagOf(a), 7);
  }
  // Same buckets, outside the interval.
  EXPECT_EQ(findActivation(&h.p, s - 1), nullptr);
  EXPECT_EQ(findActivation(&h.p, e + 1), nullptr);
  // A bucket the activation never touched.
  EXPECT_EQ(findActivation(&h.p, kStart + 350 * kMs), nullptr);
}

TEST(Timeline, NegativeBucketsFindNothing) {
  HandProfiler h(kBigBlock, kBigBlock, kStart);
  // Covers the whole stretch from 350 ms before the run to 150 ms into it.
  fileActivation(&h.p, activation(kStart - 350 * kMs, kStart + 150 * kMs, 3));
  // The activation covers these times, yet no copy exists below bucket 0 to be found. At -50 ms
  // the index truncates to 0, where there is one.
  EXPECT_EQ(findActivation(&h.p, kStart - 150 * kMs), nullptr);   // bucket -1
  EXPECT_EQ(findActivation(&h.p, kStart - 300 * kMs), nullptr);   // bucket -3
  const Activation* a = findActivation(&h.p, kStart - 50 * kMs);  // bucket 0
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 3);
  EXPECT_EQ(bucketAt(&h.p, -1), nullptr);
}

TEST(Timeline, LaterStartWinsAndEqualStartsGoToTheFirstFiled) {
  struct Case {
    const char* what;
    std::vector<Activation> filed;
    int64_t t;
    int expectedTag;
  };
  // At 25 ms both 10 to 90 and 20 to 30 cover the time, and the start at 20 wins in either filing
  // order, which yields the innermost of nested activations. On equal starts a later filing must
  // not replace the earlier one. In the last case 155 ms falls in bucket 1, which holds copies of
  // both, and the start at 150 beats the one at 50.
  const Case cases[] = {
      {"inner filed after outer",
       {activation(kStart + 10 * kMs, kStart + 90 * kMs, 1),
        activation(kStart + 20 * kMs, kStart + 30 * kMs, 2)},
       kStart + 25 * kMs,
       2},
      {"inner filed before outer",
       {activation(kStart + 20 * kMs, kStart + 30 * kMs, 2),
        activation(kStart + 10 * kMs, kStart + 90 * kMs, 1)},
       kStart + 25 * kMs,
       2},
      {"outer only where inner has ended",
       {activation(kStart + 10 * kMs, kStart + 90 * kMs, 1),
        activation(kStart + 20 * kMs, kStart + 30 * kMs, 2)},
       kStart + 31 * kMs,
       1},
      {"equal starts, first filed",
       {activation(kStart + 20 * kMs, kStart + 80 * kMs, 3),
        activation(kStart + 20 * kMs, kStart + 40 * kMs, 4)},
       kStart + 30 * kMs,
       3},
      {"equal starts, other order",
       {activation(kStart + 20 * kMs, kStart + 40 * kMs, 4),
        activation(kStart + 20 * kMs, kStart + 80 * kMs, 3)},
       kStart + 30 * kMs,
       4},
      {"later start filed in an earlier bucket first",
       {activation(kStart + 150 * kMs, kStart + 160 * kMs, 5),
        activation(kStart + 50 * kMs, kStart + 170 * kMs, 6)},
       kStart + 155 * kMs,
       5},
  };
  for (const Case& c : cases) {
    HandProfiler h(kBigBlock, kBigBlock, kStart);
    for (const Activation& a : c.filed) fileActivation(&h.p, a);
    const Activation* found = findActivation(&h.p, c.t);
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(tagOf(found), c.expectedTag) << c.what;
  }
}

TEST(Timeline, SixtyFifthActivationGoesToAnOverflowPage) {
  HandProfiler h(kBigBlock, kBigBlock, kStart);
  const int64_t bucketStart = kStart + 7 * kBucketWidthNs;
  // Starts are 1000 ns apart and all end 10 ms into the bucket, so at 5 ms all of them cover the
  // time and the last, tag 63, has the latest start.
  for (int i = 0; i < kActivationsPerPage; ++i) {
    fileActivation(&h.p, activation(bucketStart + i * 1000, bucketStart + 10 * kMs, i));
  }
  // A head page that is exactly full has no next page yet; only the filing after it adds one.
  TimelineBucket* head = bucketAt(&h.p, 7);
  EXPECT_EQ(head->count, kActivationsPerPage);
  EXPECT_EQ(head->next, nullptr);

  fileActivation(&h.p, activation(bucketStart + 50 * kMs, bucketStart + 60 * kMs, 164));
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->count, kActivationsPerPage);
  EXPECT_EQ(head->next->count, 1);
  EXPECT_EQ(head->next->indexInChunk, 7);
  EXPECT_EQ(head->next->chunk, h.p.timeline);
  EXPECT_EQ(head->next->next, nullptr);

  // Only the overflow page covers 55 ms; only the head page covers 5 ms.
  const Activation* a = findActivation(&h.p, bucketStart + 55 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 164);
  a = findActivation(&h.p, bucketStart + 5 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 63);

  // A later start on the overflow page beats the head page's best.
  fileActivation(&h.p, activation(bucketStart + 4 * kMs, bucketStart + 6 * kMs, 165));
  // The head page's best start is 63 us into the bucket and this one's is 4 ms, so a lookup may
  // not stop at the first page with a match.
  a = findActivation(&h.p, bucketStart + 5 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 165);
  EXPECT_EQ(storedIn(&h.p, 7), kActivationsPerPage + 2);
  EXPECT_EQ(storedIn(&h.p, 6), 0);
  EXPECT_EQ(storedIn(&h.p, 8), 0);
}

TEST(Timeline, LateTimesExtendTheChunkChain) {
  HandProfiler h(kBigBlock, kBigBlock, kStart);
  fileActivation(&h.p, activation(kStart + 510 * kMs, kStart + 520 * kMs, 1));
  EXPECT_EQ(h.p.timeline->next, nullptr);

  // 38.35 s to 38.45 s: the last bucket of chunk 0 and the first of chunk 1.
  fileActivation(&h.p, activation(kStart + 38350 * kMs, kStart + 38450 * kMs, 2));
  // A chunk holds 384 buckets of 100 ms, or 38.4 s, so this interval crosses from bucket 383 to
  // bucket 384, which is index 0 of the next chunk.
  TimelineChunk* second = h.p.timeline->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(h.p.timeline->buckets[383].count, 1);
  EXPECT_EQ(second->buckets[0].count, 1);
  EXPECT_EQ(second->buckets[0].chunk, second);
  EXPECT_EQ(second->buckets[0].indexInChunk, 0);
  EXPECT_EQ(bucketAt(&h.p, 384), &second->buckets[0]);

  // A lookup far out finds nothing there, and adds no chunk for it.
  EXPECT_EQ(findActivation(&h.p, kStart + 80000 * kMs), nullptr);
  // 80 s falls in bucket 800, past the 768 buckets of the two chunks.
  EXPECT_EQ(second->next, nullptr);

  const Activation* a = findActivation(&h.p, kStart + 515 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 1);
  a = findActivation(&h.p, kStart + 38440 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 2);
  EXPECT_EQ(storedIn(&h.p, 5), 1);
  EXPECT_EQ(storedIn(&h.p, 4), 0);
}

TEST(Timeline, ExhaustedArenaDropsOnlyTheCopyThatNeedsAPage) {
  // The first block has room for the chunk alone, so an overflow page needs a new block from the
  // system.
  HandProfiler h(exactlyOneChunk(), 1 << 20, kStart);
  ASSERT_NE(h.p.timeline, nullptr);
  for (int i = 0; i < kActivationsPerPage; ++i) {
    fileActivation(&h.p, activation(kStart, kStart + 50 * kMs, i));
  }
  failSystemAllocationAt(1, true);
  // Bucket 0 is full and its page cannot be had; bucket 1 still takes the copy.
  fileActivation(&h.p, activation(kStart + 60 * kMs, kStart + 150 * kMs, 99));
  EXPECT_EQ(h.p.timeline->buckets[0].next, nullptr);
  // The 64 activations in bucket 0 end at 50 ms and the copy of tag 99 was lost there, so nothing
  // covers 70 ms. At 120 ms the lookup reads bucket 1, whose copy does not depend on the lost one.
  EXPECT_EQ(findActivation(&h.p, kStart + 70 * kMs), nullptr);
  const Activation* a = findActivation(&h.p, kStart + 120 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 99);

  failSystemAllocationAt(-1);
  // The failed page left the link null, so this filing can still add the page.
  fileActivation(&h.p, activation(kStart + 70 * kMs, kStart + 80 * kMs, 98));
  ASSERT_NE(h.p.timeline->buckets[0].next, nullptr);
  a = findActivation(&h.p, kStart + 75 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 98);
}

TEST(Timeline, ExhaustedArenaSkipsBucketsBeyondTheChain) {
  HandProfiler h(exactlyOneChunk(), kBigBlock, kStart);
  failSystemAllocationAt(1, true);
  fileActivation(&h.p, activation(kStart + 38350 * kMs, kStart + 38450 * kMs, 4));
  // Bucket 383 lies in chunk 0 and keeps its copy. Bucket 384 needs a second chunk, so 38.42 s
  // finds nothing although the activation covers it.
  EXPECT_EQ(h.p.timeline->next, nullptr);
  EXPECT_EQ(h.p.timeline->buckets[383].count, 1);
  EXPECT_EQ(findActivation(&h.p, kStart + 38420 * kMs), nullptr);
  EXPECT_EQ(bucketAt(&h.p, 384), nullptr);
  const Activation* a = findActivation(&h.p, kStart + 38370 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 4);

  // The link stayed empty, so the next filing tries again; lookups never do.
  failSystemAllocationAt(-1);
  EXPECT_EQ(findActivation(&h.p, kStart + 38420 * kMs), nullptr);
  EXPECT_EQ(h.p.timeline->next, nullptr);
  // This interval lies wholly in bucket 384, so filing it has to add the missing chunk. Tag 4 is
  // not filed there again.
  fileActivation(&h.p, activation(kStart + 38410 * kMs, kStart + 38430 * kMs, 5));
  ASSERT_NE(h.p.timeline->next, nullptr);
  a = findActivation(&h.p, kStart + 38420 * kMs);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tagOf(a), 5);
}

TEST(Timeline, NoTimelineFilesAndFindsNothing) {
  // Blocks too small for a chunk: the first chunk, and every later one, fail.
  HandProfiler h(64, 64, kStart);
  EXPECT_EQ(h.p.timeline, nullptr);
  fileActivation(&h.p, activation(kStart, kStart + 10 * kMs));
  EXPECT_EQ(findActivation(&h.p, kStart + 5 * kMs), nullptr);
  EXPECT_EQ(bucketAt(&h.p, 0), nullptr);
  // The reset has to cope with a null timeline, and it stays null because the blocks are still too
  // small.
  resetProfilerRun(&h.p);
  EXPECT_EQ(h.p.timeline, nullptr);
  EXPECT_EQ(findActivation(&h.p, kStart + 5 * kMs), nullptr);
}

}  // namespace
}  // namespace native_ext
