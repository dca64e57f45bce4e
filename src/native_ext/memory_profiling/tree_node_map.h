#ifndef NATIVE_EXT_MEMORY_PROFILING_TREE_NODE_MAP_H_
#define NATIVE_EXT_MEMORY_PROFILING_TREE_NODE_MAP_H_

#include <cstddef>
#include <cstdint>

#include "native_ext/memory_profiling/scratch_array.h"
#include "native_ext/util/hash_table.h"

namespace native_ext {

// Allocation tree node id -> fingerprint of that node in the latest tree a
// collect remembered. Node ids are dense from 1, so they hash as themselves.
using TreeNodeMap = HashTable<uint32_t, uint64_t, IdentityHash>;

struct TreeNodeFacts {
  uint32_t nodeId;
  uint64_t fingerprint;
};

// The nodes of the tree being collected, until it is remembered.
using TreeNodeList = ScratchArray<TreeNodeFacts>;

// What a node is fixed to when the engine creates it: its parent and its
// function (name, script and position in the script). Line and column are
// not part of it: they read as unknown once the script is collected.
inline uint64_t treeNodeFingerprint(uint32_t parentId, int32_t scriptId, int32_t startPosition,
                                    uint32_t nameHash) {
  uint64_t where = (static_cast<uint64_t>(static_cast<uint32_t>(scriptId)) << 32) |
                   static_cast<uint32_t>(startPosition);
  uint64_t who = (static_cast<uint64_t>(parentId) << 32) | nameHash;
  return splitMix64(where ^ splitMix64(who));
}

// A node keeps its number and its fingerprint for its whole life, and the
// engine never gives a number twice within a run; so a number the last tree
// held with another fingerprint belongs to a new run. (A number the last tree
// lacked proves nothing: nodes that the engine adds while it builds a profile
// can be missing from that profile's tree.)
inline bool treeShowsNewRun(const TreeNodeMap& map, const TreeNodeFacts* nodes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t index = map.get(nodes[i].nodeId);
    if (index != map.bucketCount && map.values[index] != nodes[i].fingerprint) return true;
  }
  return false;
}

// Replaces the remembered tree by this one. A node that cannot be stored is
// only not checked next time.
inline void rememberTree(TreeNodeMap& map, const TreeNodeFacts* nodes, size_t count) {
  map.clear();
  hashTableReserve(map, count);
  for (size_t i = 0; i < count; ++i) {
    PutResult put = map.put(nodes[i].nodeId);
    if (put.outcome != kPutFailed) map.values[put.index] = nodes[i].fingerprint;
  }
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_TREE_NODE_MAP_H_
