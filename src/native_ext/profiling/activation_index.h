#ifndef NATIVE_EXT_PROFILING_ACTIVATION_INDEX_H_
#define NATIVE_EXT_PROFILING_ACTIVATION_INDEX_H_

#include <cstdint>

#include "native_ext/profiling/activation.h"

namespace native_ext {

struct Profiler;

// The answers of findActivation for a report's probe times, found in one
// pass over each probed bucket instead of one walk of the bucket per probe.
// Built from the timeline as it stands, changes nothing in it, and is
// released with the report.
struct ActivationIndex {
  const Activation** answers;  // one per probe, in the order the probes were given
  int64_t count;
};

// Fills index for probes[0..count), in any order. False when memory runs out;
// index is then empty and the caller asks the timeline itself.
bool buildActivationIndex(const Profiler* profiler, const int64_t* probes, int64_t count,
                          ActivationIndex* index);
void releaseActivationIndex(ActivationIndex* index);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_ACTIVATION_INDEX_H_
