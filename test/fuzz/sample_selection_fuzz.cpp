// Which samples a report emits, against the rules written out in 128-bit
// arithmetic: the cut-off test, the lower bound that advances by one
// interval per emitted sample and stops at the ends of the 64-bit range, the
// filter on covered samples, with the bucket walk's activation for each, and
// the report's room: records past it are only counted. Run options come as
// JavaScript may give them (any delay, any interval, also those that wrap
// from 2^31 us); times as the clock gives them. The saturating operations
// of the report path are checked against the exact results on the way.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_timeline.h"
#include "native_ext/profiling/sample_selection.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/saturating.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using fuzzing::FuzzInput;
using fuzzing::TimeDraw;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t drawSigned(FuzzInput& in, int64_t usual) {
  switch (in.byte() % 8) {
    case 0:
      return kMax;
    case 1:
      return kMin;
    case 2:
      return static_cast<int64_t>(std::numeric_limits<int32_t>::min()) * 1000;  // 2^31 us wrapped
    case 3:
      return in.take<int64_t>();
    case 4:
      return -usual;
    case 5:
      return 0;
    default:
      return usual * (1 + in.byte());
  }
}

struct Emitted {
  int32_t i;
  int64_t t;
  const Activation* a;
};

int64_t clamp(__int128 v) { return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v); }

std::vector<Emitted> expected(Profiler* p, const SampleRules& r,
                              const std::vector<int64_t>& times) {
  std::vector<Emitted> out;
  __int128 lowerBound = r.profileStartNanos;
  for (size_t i = 0; i < times.size(); ++i) {
    int64_t t = times[i];
    bool late = static_cast<__int128>(t) - r.hrStartNanos >= r.maxSampleCutoffDelayNanos;
    if (!late && t < r.sampleCutoffNanos) continue;
    if (t < lowerBound) continue;
    const Activation* a = findActivation(p, t);
    if (r.onlyFilteredStacktraces && a == nullptr) continue;
    lowerBound = clamp(lowerBound + r.samplingIntervalNanos);
    out.push_back(Emitted{static_cast<int32_t>(i), t, a});
  }
  return out;
}

void checkSaturating(int64_t a, int64_t b) {
  FUZZ_CHECK(saturatingAdd(a, b) == clamp(static_cast<__int128>(a) + b), "%lld + %lld",
             static_cast<long long>(a), static_cast<long long>(b));
  FUZZ_CHECK(saturatingSub(a, b) == clamp(static_cast<__int128>(a) - b), "%lld - %lld",
             static_cast<long long>(a), static_cast<long long>(b));
  // Microseconds next to the ends of what fits in nanoseconds, which the
  // fuzzer would not find on its own.
  for (int64_t us : {a, kMax / 1000 + (b & 3) - 1, kMin / 1000 + (b & 3) - 2}) {
    FUZZ_CHECK(engineNanos(us) == clamp(static_cast<__int128>(us) * 1000), "%lld us",
               static_cast<long long>(us));
  }
}

}  // namespace
}  // namespace native_ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace native_ext;
  fuzzing::FuzzInput in{data, size};
  int64_t hrStart = static_cast<int64_t>(in.take<uint32_t>()) * 1000;
  TimeDraw draw = TimeDraw::from(in, hrStart);
  fuzzing::FuzzProfiler fp(in, hrStart);
  if (!fp.ready) return 0;

  SampleRules rules{};
  rules.profileStartNanos = draw.at(in);
  rules.hrStartNanos = hrStart;
  rules.maxSampleCutoffDelayNanos = drawSigned(in, 500000000);
  rules.sampleCutoffNanos = draw.at(in);
  rules.samplingIntervalNanos = drawSigned(in, draw.grid);
  rules.onlyFilteredStacktraces = in.byte() & 1;
  bool refuse = (in.byte() & 3) == 0;  // no index: the walk answers
  // Records the report has room for; mostly all of them.
  uint8_t roomByte = in.byte();
  size_t room = roomByte < 192 ? SIZE_MAX : roomByte - 192;
  checkSaturating(rules.maxSampleCutoffDelayNanos, rules.samplingIntervalNanos);
  checkSaturating(rules.samplingIntervalNanos, in.take<int64_t>());

  std::vector<int64_t> edges;
  std::vector<int64_t> times;
  int64_t last = hrStart;
  while (!in.done()) {
    uint8_t op = in.byte() % 4;
    if (op == 0) {
      fileDrawnActivation(in, draw, &fp.p, &edges);
    } else if (op == 1) {
      last = draw.at(in);
      times.push_back(last);
    } else {
      // Mostly in order, a step of the grid or less apart.
      last += static_cast<int64_t>(in.byte()) * draw.grid / 64;
      times.push_back(last);
    }
  }
  if (times.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  int32_t count = static_cast<int32_t>(times.size());

  std::vector<Emitted> emitted;
  bool full = false;
  if (refuse) failSystemAllocationAt(1, true);
  int64_t leftOut = selectSamples(
      &fp.p, rules, count, [&](int32_t i) { return times[static_cast<size_t>(i)]; },
      [&](int32_t i, int64_t t, const Activation* a) {
        FUZZ_CHECK(!full, "offered sample %d after the report was full", i);
        if (emitted.size() == room) {
          full = true;
          return false;
        }
        emitted.push_back(Emitted{i, t, a});
        return true;
      });
  failSystemAllocationAt(-1);

  std::vector<Emitted> want = expected(&fp.p, rules, times);
  size_t kept = want.size() < room ? want.size() : room;
  FUZZ_CHECK(emitted.size() == kept, "%zu samples emitted, %zu expected", emitted.size(), kept);
  FUZZ_CHECK(leftOut == static_cast<int64_t>(want.size() - kept), "%lld left out of %zu, kept %zu",
             static_cast<long long>(leftOut), want.size(), kept);
  for (size_t k = 0; k < kept; ++k) {
    FUZZ_CHECK(emitted[k].i == want[k].i && emitted[k].t == want[k].t,
               "record %zu is sample %d, expected %d", k, emitted[k].i, want[k].i);
    FUZZ_CHECK(emitted[k].a == want[k].a, "record %zu (sample %d) has activation %p, expected %p",
               k, want[k].i, static_cast<const void*>(emitted[k].a),
               static_cast<const void*>(want[k].a));
  }
  return 0;
}
