#ifndef NATIVE_EXT_PROFILING_RUNS_BINDING_H_
#define NATIVE_EXT_PROFILING_RUNS_BINDING_H_

#include <nan.h>

#include "native_ext/profiling/profiler.h"

namespace native_ext {

void startProfileRun(Profiler* p);

// Stops every running engine profile of the registry, which joins the
// engine's sampling threads; the Profilers stay, idle. For the host's exit,
// which disposes of the platform those threads report to without tearing
// the isolate down first.
void stopCpuProfilesAtExit(v8::Isolate* isolate, ProfilerRegistry* registry);

// Stops every engine profile of the registry's Profilers, disposes of their
// engine profilers and frees them; for the isolate's teardown, while the
// engine is still whole.
void endCpuProfiling(v8::Isolate* isolate, ProfilerRegistry* registry);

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
