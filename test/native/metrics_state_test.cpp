#include "native_ext/metrics/metrics_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace native_ext {
namespace {

TEST(MetricsState, StartsEmptyWithEverySlotOfItsOwnKind) {
  MetricsState m;
  std::memset(&m, 0x5a, sizeof(m));
  initMetricsState(&m);
  EXPECT_FALSE(m.metricsStarted);
  EXPECT_EQ(m.eventLoopLag.count, 0);
  for (int32_t i = 0; i < kGcKindCount; ++i) {
    EXPECT_EQ(m.gcStats[i].kind, i);
    EXPECT_EQ(m.gcStats[i].duration.count, 0);
    EXPECT_EQ(m.gcStats[i].collected.count, 0);
  }
  EXPECT_STREQ(gcKindName(m.gcStats[2].kind), "mark_sweep_compact");
}

// Loop turns: each prepare's sample, then the check after the poll with the
// loop's cumulative idle time at that check.
TEST(MetricsState, LagIsTheTurnLessTheIdlePartOfItsPoll) {
  MetricsState m;
  initMetricsState(&m);
  startLoopReadings(&m, 0, 0);
  struct Turn {
    int64_t prepare;
    int64_t lag;
    int64_t check;
    int64_t idle;
  };
  const Turn turns[] = {
      {10, 10, 1010, 1000},     // from the start; then the poll waits 1000 for a timer
      {1015, 5, 1115, 1000},    // the timer's 5, not the wait; then a busy poll of 100
      {1120, 105, 1190, 1050},  // the busy poll and the 5 after it; then 50 idle, 20 busy
      {1200, 30, 1300, 1050},   // 20 busy in the poll and 10 after it
  };
  for (const Turn& t : turns) {
    int64_t before = m.eventLoopLag.sum;
    recordLoopPrepare(&m, t.prepare);
    EXPECT_EQ(m.eventLoopLag.sum - before, t.lag) << t.prepare;
    recordLoopCheck(&m, t.check, t.idle);
  }
  EXPECT_EQ(m.eventLoopLag.count, 4);
  EXPECT_EQ(m.eventLoopLag.min, 5);
  EXPECT_EQ(m.eventLoopLag.max, 105);
}

// A start after the loop has run: its earlier idle time is not counted
// against the first poll.
TEST(MetricsState, LateStartTakesBaselinesForEveryReading) {
  MetricsState m;
  initMetricsState(&m);
  startLoopReadings(&m, 5000000, 4000000);
  recordLoopCheck(&m, 5000100, 4000000);
  recordLoopPrepare(&m, 5000150);
  EXPECT_EQ(m.eventLoopLag.sum, 150);
}

TEST(MetricsState, CollectionsFileIntoTheirKindAndAll) {
  MetricsState m;
  initMetricsState(&m);
  struct Collection {
    uint32_t type;
    int64_t start, end;
    uint64_t before, after;
  };
  const Collection collections[] = {
      {1, 100, 150, 5000, 1000},  // scavenge
      {2, 200, 230, 4000, 3000},  // minor mark-sweep: "all" only
      {4, 300, 400, 9000, 9500},  // full, the heap grew: negative collected
      {3, 500, 510, 10, 10},      // not one kind: "all" only
  };
  for (const Collection& c : collections) {
    recordGcStart(&m, c.start, c.before);
    recordGcEnd(&m, c.type, c.end, c.after);
    EXPECT_EQ(m.usedHeapBefore, 0u);
  }
  EXPECT_EQ(m.gcStats[kGcAll].duration.count, 4);
  EXPECT_EQ(m.gcStats[kGcAll].duration.sum, 50 + 30 + 100 + 10);
  EXPECT_EQ(m.gcStats[kGcAll].collected.min, -500);
  EXPECT_EQ(m.gcStats[kGcScavenge].collected.sum, 4000);
  EXPECT_EQ(m.gcStats[kGcMarkSweepCompact].collected.sum, -500);
  EXPECT_EQ(m.gcStats[kGcMarkSweepCompact].duration.sum, 100);
  EXPECT_EQ(m.gcStats[kGcIncrementalMarking].duration.count, 0);

  resetMetricAggregates(&m);
  for (int32_t i = 0; i < kGcKindCount; ++i) {
    EXPECT_EQ(m.gcStats[i].duration.count, 0);
    EXPECT_EQ(m.gcStats[i].kind, i);
  }
}

// Two isolates' records share nothing: samples filed into one never show in
// the other.
TEST(MetricsState, RecordsAreIndependent) {
  MetricsState a, b;
  initMetricsState(&a);
  initMetricsState(&b);
  startLoopReadings(&a, 0, 0);
  startLoopReadings(&b, 0, 0);
  recordLoopPrepare(&a, 50000000);
  recordGcStart(&b, 10, 100);
  recordGcEnd(&b, 1, 20, 50);
  EXPECT_EQ(a.eventLoopLag.count, 1);
  EXPECT_EQ(b.eventLoopLag.count, 0);
  EXPECT_EQ(a.gcStats[kGcAll].duration.count, 0);
  EXPECT_EQ(b.gcStats[kGcAll].duration.count, 1);
}

}  // namespace
}  // namespace native_ext
