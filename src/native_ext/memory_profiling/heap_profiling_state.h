#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_

#include <cstdint>

#include "native_ext/memory_profiling/heap_tree_stack.h"
#include "native_ext/memory_profiling/sample_generation_map.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// What one isolate's sampling heap profiler needs between collects. Node is
// the engine's allocation-tree node type. Zeroed, it is the state at load:
// not sampling, generation 0, an empty map that needs no allocation.
template <typename Node>
struct HeapProfilingState {
  bool heapProfilingStarted;
  uint64_t heapCollectGeneration;
  SampleGenerationMap sampleGenerations;
  SampleSlots sampleSlots;
  HeapTreeStack<Node> heapTreeStack;
};

// Zeroes s, then reserves the walk's first pairs; a failed reservation only
// means the first walk grows the stack itself.
template <typename Node>
void initHeapProfilingState(HeapProfilingState<Node>* s) {
  *s = HeapProfilingState<Node>{};
  s->heapTreeStack.reserve(kHeapTreeStackReservedPairs);
}

// Frees everything s holds and leaves it zeroed; stopping the engine's
// sampler is the caller's part.
template <typename Node>
void releaseHeapProfilingState(HeapProfilingState<Node>* s) {
  s->sampleGenerations.releaseArrays();
  systemRelease(s->sampleSlots.slots);
  systemRelease(s->heapTreeStack.entries);
  *s = HeapProfilingState<Node>{};
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_
