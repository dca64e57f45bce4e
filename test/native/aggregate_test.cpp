/*
 * Feeds short lists of signed values through an aggregate and compares min, max, truncated
 * average, sum and count with hand-worked results, including the empty and the reset state. A
 * separate test pins how garbage-collection type numbers map to slots and slots to names.
 */
#include "native_ext/metrics/aggregate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace native_ext {
namespace {

Aggregate of(std::initializer_list<int64_t> values) {
  Aggregate a{};
  for (int64_t v : values) a.add(v);
  return a;
}

TEST(Aggregate, EmptyReadsAsZeros) {
  Aggregate a{};
  EXPECT_EQ(a.min, 0);
  EXPECT_EQ(a.max, 0);
  EXPECT_EQ(a.average(), 0);
  EXPECT_EQ(a.sum, 0);
  EXPECT_EQ(a.count, 0);
}

TEST(Aggregate, KnownAnswers) {
  struct Case {
    std::initializer_list<int64_t> values;
    int64_t min, max, average, sum, count;
  };
  // The last case adds up to 5 over 3 values, so its average truncates to 1.
  const Case cases[] = {
      {{7}, 7, 7, 7, 7, 1},
      {{-5}, -5, -5, -5, -5, 1},      // the empty zero does not stand as max
      {{-3, -4}, -4, -3, -3, -7, 2},  // truncates toward zero, not -4
      {{1, 2}, 1, 2, 1, 3, 2},
      {{10, -10, 5}, -10, 10, 1, 5, 3},
  };
  for (const Case& c : cases) {
    Aggregate a = of(c.values);
    EXPECT_EQ(a.min, c.min);
    EXPECT_EQ(a.max, c.max);
    EXPECT_EQ(a.average(), c.average);
    EXPECT_EQ(a.sum, c.sum);
    EXPECT_EQ(a.count, c.count);
  }
}

// The old extremes -100 and 100 enclose 42, so a min or max that outlived the reset would show.
TEST(Aggregate, FirstValueAfterResetSetsMinAndMax) {
  Aggregate a = of({-100, 100});
  a.reset();
  a.add(42);
  EXPECT_EQ(a.min, 42);
  EXPECT_EQ(a.max, 42);
  EXPECT_EQ(a.count, 1);
}

TEST(GcKinds, NamesAndSlots) {
  EXPECT_STREQ(gcKindName(kGcAll), "all");
  EXPECT_STREQ(gcKindName(kGcScavenge), "scavenge");
  EXPECT_STREQ(gcKindName(kGcMarkSweepCompact), "mark_sweep_compact");
  EXPECT_STREQ(gcKindName(kGcIncrementalMarking), "incremental_marking");
  EXPECT_STREQ(gcKindName(kGcProcessWeakCallbacks), "process_weak_callbacks");
  // Kinds without a slot of their own, here 7 and -1, read as the total's name instead of indexing
  // out of range.
  EXPECT_STREQ(gcKindName(7), "all");
  EXPECT_STREQ(gcKindName(-1), "all");
  EXPECT_EQ(gcSlotForType(1), kGcScavenge);
  EXPECT_EQ(gcSlotForType(2), -1);  // minor mark-sweep: "all" only
  EXPECT_EQ(gcSlotForType(4), kGcMarkSweepCompact);
  EXPECT_EQ(gcSlotForType(8), kGcIncrementalMarking);
  EXPECT_EQ(gcSlotForType(16), kGcProcessWeakCallbacks);
  EXPECT_EQ(gcSlotForType(5), -1);  // equality, not bits
}

}  // namespace
}  // namespace native_ext
