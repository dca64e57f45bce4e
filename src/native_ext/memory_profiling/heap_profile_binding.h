#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_

#include <nan.h>
#include <v8-profiler.h>

#include "native_ext/memory_profiling/heap_profiling_state.h"

namespace native_ext {

using HeapProfiling = HeapProfilingState<v8::AllocationProfile::Node>;

// startMemoryProfiling({sampleIntervalBytes?, maxStackDepth?}?) -> undefined
NAN_METHOD(startMemoryProfiling);
// collectHeapProfile() -> {treeMap, samples, timestamp, profilerCollectDuration,
// profilerProcessingStepDuration} | null
NAN_METHOD(collectHeapProfile);
// stopMemoryProfiling() -> undefined
NAN_METHOD(stopMemoryProfiling);

// Stops the engine's sampling heap profiler if a run of ours is active and
// frees the state; for the isolate's teardown, while the engine is whole (some
// hosts crash when they tear down a running sampler).
void endHeapProfiling(v8::Isolate* isolate, HeapProfiling* heap);

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILE_BINDING_H_
