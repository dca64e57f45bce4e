#ifndef NATIVE_EXT_PROFILING_PROFILER_OPTIONS_BINDING_H_
#define NATIVE_EXT_PROFILING_PROFILER_OPTIONS_BINDING_H_

#include <nan.h>

#include "native_ext/profiling/profiler.h"

namespace native_ext {

// Validates the options object of the call; throws the matching Error and
// returns false on the first check that fails. Also false, with nothing
// thrown over it, when a read is terminated.
bool parseProfilerOptions(const Nan::FunctionCallbackInfo<v8::Value>& info,
                          ProfilerOptions* options);

// A new idle Profiler of the isolate's registry with its engine profiler, or
// none when memory runs out.
Profiler* createProfiler(ProfilerRegistry* registry, const ProfilerOptions& options,
                         v8::Isolate* isolate);

// The Profiler of the calling isolate that an id argument names, or none.
// None also when the id's conversion was terminated: the call then returns
// at once with its default result.
Profiler* profilerOfIdArgument(v8::Isolate* isolate, v8::Local<v8::Value> value);

void applyProfilerOptions(Profiler* p, const ProfilerOptions& options);

// profiling.getOrCreateCpuProfiler(options) -> id
NAN_METHOD(getOrCreateCpuProfiler);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_PROFILER_OPTIONS_BINDING_H_
