#include "native_ext/profiling/collect_durations.h"

#include <gtest/gtest.h>

#include <string>

namespace native_ext {
namespace {

// Readings far apart and of distinct sizes, so that a swapped key or a
// duration measured between the wrong readings cannot pass.
TEST(CollectDurations, EachKeyMeasuresItsOwnStepInReportOrder) {
  const CollectClock clock = {1000, 1003, 1010, 1100};
  const auto durations = collectDurations(clock);
  const struct {
    const char* key;
    int64_t nanos;
  } expected[] = {
      {"profilerStartDuration", 3},
      {"profilerStopDuration", 7},
      {"profilerProcessingStepDuration", 90},
  };
  ASSERT_EQ(durations.size(), 3u);
  for (size_t i = 0; i < durations.size(); ++i) {
    EXPECT_EQ(std::string(durations[i].key), expected[i].key) << i;
    EXPECT_EQ(durations[i].nanos, expected[i].nanos) << i;
  }
}

}  // namespace
}  // namespace native_ext
