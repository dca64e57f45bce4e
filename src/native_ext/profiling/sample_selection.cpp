/*
 * Gathers a run's times and options, with the profile's own start, into the rules that
 * selectSamples applies.
 */
#include "native_ext/profiling/sample_selection.h"

namespace native_ext {

SampleRules sampleRulesOf(const Profiler* p, int64_t profileStartNanos) {
  return SampleRules{profileStartNanos,    p->hrStartNanos,          p->maxSampleCutoffDelayNanos,
                     p->sampleCutoffNanos, p->samplingIntervalNanos, p->onlyFilteredStacktraces};
}

}  // namespace native_ext
