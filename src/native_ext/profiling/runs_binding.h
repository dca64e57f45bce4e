#ifndef NATIVE_EXT_PROFILING_RUNS_BINDING_H_
#define NATIVE_EXT_PROFILING_RUNS_BINDING_H_

#include <nan.h>

#include "native_ext/profiling/profiler.h"

namespace native_ext {

void startProfileRun(Profiler* p);

// Stops the engine profile of every running Profiler; for the exit hook,
// while the engine is still whole.
void stopCpuProfilesForExit(v8::Isolate* isolate);

// profiling.startCpuProfiler(id) -> boolean
NAN_METHOD(startCpuProfiler);
// profiling.start(options) -> id
NAN_METHOD(start);
// profiling.stop(id) -> report | null
NAN_METHOD(stop);
// profiling.collect(id) -> report | null
NAN_METHOD(collect);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_RUNS_BINDING_H_
