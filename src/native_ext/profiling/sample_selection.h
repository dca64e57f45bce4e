#ifndef NATIVE_EXT_PROFILING_SAMPLE_SELECTION_H_
#define NATIVE_EXT_PROFILING_SAMPLE_SELECTION_H_

#include <cstdint>

#include "native_ext/profiling/activation.h"
#include "native_ext/profiling/activation_index.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/saturating.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// What decides which samples of a finished profile a report emits: the run's
// times and options, and the profile's own start (all in monotonic ns).
struct SampleRules {
  int64_t profileStartNanos;
  int64_t hrStartNanos;
  int64_t maxSampleCutoffDelayNanos;
  int64_t sampleCutoffNanos;
  int64_t samplingIntervalNanos;
  bool onlyFilteredStacktraces;
};

SampleRules sampleRulesOf(const Profiler* p, int64_t profileStartNanos);

// The engine's profile times are microseconds of the monotonic clock.
inline int64_t engineNanos(int64_t micros) { return saturatingScale(micros, 1000); }

// Wall-clock ns of monotonic time t in a run that began at these two times.
inline int64_t wallClockAt(int64_t t, int64_t wallStartNanos, int64_t hrStartNanos) {
  return saturatingAdd(t, saturatingSub(wallStartNanos, hrStartNanos));
}

// Samples before the cut-off are dropped, unless they lie at least the
// cut-off delay after the run's start.
inline bool passesCutoff(const SampleRules& rules, int64_t t) {
  // Measured from the run's start: the delay comes from JavaScript and may
  // be near the 64-bit limits, where a sum with the start would overflow.
  return saturatingSub(t, rules.hrStartNanos) >= rules.maxSampleCutoffDelayNanos ||
         t >= rules.sampleCutoffNanos;
}

// The activations of every sample that passes the cut-off, looked up at once;
// false (index empty) when memory runs out.
template <typename TimeOf>
bool indexCutoffSurvivors(const Profiler* p, const SampleRules& rules, int32_t count, TimeOf timeOf,
                          ActivationIndex* index) {
  *index = ActivationIndex{nullptr, 0};
  if (count <= 0) return true;
  auto* probes = static_cast<int64_t*>(systemAllocate(sizeof(int64_t) * count));
  if (probes == nullptr) return false;
  int64_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    int64_t t = timeOf(i);
    if (passesCutoff(rules, t)) probes[n++] = t;
  }
  bool built = buildActivationIndex(p, probes, n, index);
  systemRelease(probes);
  return built;
}

// Calls keep(i, t, activation or null) for each sample the report emits, in
// sample order, until keep returns false: the report has no room for that
// record. The samples from there on that the report would have emitted are
// only counted, and their count is returned (0 when nothing was left out).
// timeOf(i) gives sample i's monotonic time. Lookups go through the index
// when it could be built and through the timeline's own walk otherwise, with
// the same answers.
template <typename TimeOf, typename Keep>
int64_t selectSamples(Profiler* p, const SampleRules& rules, int32_t count, TimeOf timeOf,
                      Keep keep) {
  ActivationIndex index;
  bool indexed = indexCutoffSurvivors(p, rules, count, timeOf, &index);
  int64_t lowerBound = rules.profileStartNanos;
  int64_t probe = 0;
  int64_t leftOut = 0;
  for (int32_t i = 0; i < count; ++i) {
    int64_t t = timeOf(i);
    if (!passesCutoff(rules, t)) continue;
    int64_t ordinal = probe++;
    if (t < lowerBound) continue;
    const Activation* a = indexed ? index.answers[ordinal] : findActivation(p, t);
    if (rules.onlyFilteredStacktraces && a == nullptr) continue;
    // One emitted sample per interval counted from the profile's start, not
    // from the sample's own time: a late sample does not push the next
    // interval later. A negative interval (2^31 us and more wrap to one)
    // lowers the bound with every sample, towards the end of the range.
    lowerBound = saturatingAdd(lowerBound, rules.samplingIntervalNanos);
    if (leftOut > 0 || !keep(i, t, a)) ++leftOut;
  }
  releaseActivationIndex(&index);
  return leftOut;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_SAMPLE_SELECTION_H_
