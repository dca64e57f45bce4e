#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_

#include "native_ext/memory_profiling/heap_run_watch.h"
#include "native_ext/memory_profiling/heap_tree_stack.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// What one isolate's sampling heap profiler needs between collects. Node is
// the engine's allocation-tree node type. Zeroed, it is the state at load:
// not sampling, nothing kept of a run, and no allocation needed for it.
template <typename Node>
struct HeapProfilingState {
  bool heapProfilingStarted;
  HeapRunWatch heapRunWatch;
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
  HeapRunWatch& watch = s->heapRunWatch;
  systemRelease(watch.samples.filter.items);
  watch.nodes.releaseArrays();
  systemRelease(watch.treeNodes.items);
  systemRelease(s->heapTreeStack.entries);
  *s = HeapProfilingState<Node>{};
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_PROFILING_STATE_H_
