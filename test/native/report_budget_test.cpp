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

}  // namespace
}  // namespace native_ext
