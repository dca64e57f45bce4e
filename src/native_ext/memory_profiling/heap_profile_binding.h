#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_

#include <nan.h>

namespace native_ext {

NAN_METHOD(startMemoryProfiling);
NAN_METHOD(collectHeapProfile);
NAN_METHOD(stopMemoryProfiling);

// Stops the engine's sampling heap profiler if a run of ours is active. Meant
// for an exit hook: some hosts crash when they tear down a running sampler.
void stopHeapSamplerForExit(v8::Isolate* isolate);

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_
