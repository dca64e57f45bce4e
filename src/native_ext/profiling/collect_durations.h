#ifndef NATIVE_EXT_PROFILING_COLLECT_DURATIONS_H_
#define NATIVE_EXT_PROFILING_COLLECT_DURATIONS_H_

#include <array>
#include <cstdint>

namespace native_ext {

// The monotonic readings (ns) of one collect, in the order they are taken.
struct CollectClock {
  int64_t beforeStart;  // just before the next engine profile starts
  int64_t afterStart;   // once it has started
  int64_t afterStop;    // once the finished profile has been stopped
  int64_t afterReport;  // once its report is built
};

struct NamedDuration {
  const char* key;
  int64_t nanos;
};

// The durations a collect report ends with, in key order: each step between
// two consecutive readings.
inline std::array<NamedDuration, 3> collectDurations(const CollectClock& c) {
  return {{
      {"profilerStartDuration", c.afterStart - c.beforeStart},
      {"profilerStopDuration", c.afterStop - c.afterStart},
      {"profilerProcessingStepDuration", c.afterReport - c.afterStop},
  }};
}

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_COLLECT_DURATIONS_H_
