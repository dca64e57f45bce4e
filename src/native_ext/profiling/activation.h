#ifndef NATIVE_EXT_PROFILING_ACTIVATION_H_
#define NATIVE_EXT_PROFILING_ACTIVATION_H_

#include <cstdint>

namespace native_ext {

constexpr int kTraceIdLength = 32;
constexpr int kSpanIdLength = 16;

// One traced interval. A flat value without pointers, always copied whole.
// The ids are the agent's texts as given (hex expected, not checked).
struct Activation {
  char traceId[kTraceIdLength];
  char spanId[kSpanIdLength];
  int64_t startNs;
  int64_t endNs;
};

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_ACTIVATION_H_
