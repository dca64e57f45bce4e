#include "native_ext/profiling/report_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace native_ext {
namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(ReportBudget, AShareOfTheOldGenerationThatIsFree) {
  struct Case {
    const char* what;
    uint64_t limit;
    uint64_t young;
    uint64_t used;
    int64_t expected;
  };
  const Case cases[] = {
      {"free old generation", 4144 * kMiB, 48 * kMiB, 96 * kMiB, 1000 * kMiB},
      {"a full heap", 80 * kMiB, 48 * kMiB, 32 * kMiB, 0},
      // Unsigned differences that would wrap round to a huge budget.
      {"used beyond the limit", 80 * kMiB, 48 * kMiB, 100 * kMiB, 0},
      {"a young generation beyond the limit", 32 * kMiB, 48 * kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportBudgetOf(c.limit, c.young, c.used).bytesLeft, c.expected) << c.what;
  }
}

TEST(ReportBudget, AReportLeavesTheHostWhatItHeldAndThreeQuartersOfTheRoom) {
  struct Case {
    const char* what;
    uint64_t used;
    ReportSpend spend;
    uint32_t kept;
    uint64_t limit;
    uint64_t expected;
  };
  const Case cases[] = {
      {"the host's 12 MiB and a quarter of the 20 left",
       20 * kMiB,
       {64, 16 * kMiB, true},
       32,
       32 * kMiB,
       17 * kMiB},
      {"nothing kept: all of it is the host's",
       20 * kMiB,
       {64, 16 * kMiB, true},
       0,
       32 * kMiB,
       23 * kMiB},
      {"a host at the limit keeps no room for a report",
       40 * kMiB,
       {10, 10 * kMiB, false},
       1,
       32 * kMiB,
       39 * kMiB},
      // An estimate above the heap in use would wrap round to a huge host.
      {"an estimate above the used heap", 1 * kMiB, {1, 8 * kMiB, true}, 1, 32 * kMiB, 8 * kMiB},
      {"no records made", 20 * kMiB, {0, 0, false}, 0, 32 * kMiB, 23 * kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usedHeapAllowedAfterReport(c.used, c.spend, c.kept, c.limit), c.expected) << c.what;
  }
}

TEST(ReportBudget, ALargeReportThatMayStillBeYoungIsCollectedFirst) {
  EXPECT_FALSE(spentMuch(ReportBudget{400}, ReportBudget{300}));
  EXPECT_TRUE(spentMuch(ReportBudget{400}, ReportBudget{299}));
  EXPECT_FALSE(spentMuch(ReportBudget{0}, ReportBudget{0}));
  // A gigabyte report beside 64 MiB of young generation was promoted while
  // it was built; a full collection of it would only cost seconds.
  EXPECT_FALSE(mayStillBeYoung(ReportSpend{1, 1024 * kMiB, true}, 64 * kMiB));
  EXPECT_TRUE(mayStillBeYoung(ReportSpend{1, 40 * kMiB, true}, 64 * kMiB));
  EXPECT_FALSE(mayStillBeYoung(ReportSpend{1, 40 * kMiB, false}, 64 * kMiB));
}

}  // namespace
}  // namespace native_ext
