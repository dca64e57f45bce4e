#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_RUN_WATCH_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_RUN_WATCH_H_

#include "native_ext/memory_profiling/sample_watermark.h"
#include "native_ext/memory_profiling/tree_node_map.h"

namespace native_ext {

// What collects keep of the engine's sampling run. The engine has one
// sampler, which the inspector drives too: its stop ends our run, and its
// start begins another that numbers samples and nodes from 1 again, so what
// we kept of the old run would hide the new run's samples. Each collect
// checks its profile against the last one for signs of that.
struct HeapRunWatch {
  SampleWatermark samples;
  TreeNodeMap nodes;       // the last tree
  TreeNodeList treeNodes;  // this collect's tree, until it is remembered
  bool samplerLost;        // a collect found the sampler stopped under us
};

// Forgets the run; storage is kept for the next one.
inline void forgetHeapRun(HeapRunWatch* watch) {
  forgetProfileSamples(&watch->samples);
  watch->nodes.clear();
  watch->samplerLost = false;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_RUN_WATCH_H_
