#ifndef NATIVE_EXT_PROFILING_REPORT_BINDING_H_
#define NATIVE_EXT_PROFILING_REPORT_BINDING_H_

#include <v8-profiler.h>
#include <v8.h>

#include <cstdint>

#include "native_ext/profiling/profiler.h"

namespace native_ext {

// Fills result with "stacktraces" and "startTimeNanos" from a finished
// profile of p's current run, reading the run's times and timeline. Returns
// how many samples were left out to keep the report within its share of the
// engine's heap (the records kept are the earliest); 0 for a whole report.
int64_t buildStackTraceReport(Profiler* p, const v8::CpuProfile* profile,
                              v8::Local<v8::Object> result);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_REPORT_BINDING_H_
