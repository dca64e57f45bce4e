#ifndef NATIVE_EXT_MEMORY_PROFILING_SAMPLE_KIND_MAP_H_
#define NATIVE_EXT_MEMORY_PROFILING_SAMPLE_KIND_MAP_H_

#include <cstdint>

#include "native_ext/util/hash_table.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// A collect's samples of one kind (the same node and the same object size)
// come out as equal objects, and a large profile has many samples of few kinds: each
// after the first can be a copy of the first. Kind key -> index of the kind's
// first object. The table lives for one collect.
struct SampleKindMap {
  HashTable<uint64_t, uint32_t, SplitMixHash> table;

  SampleKindMap() : table{} {}
  SampleKindMap(const SampleKindMap&) = delete;
  SampleKindMap& operator=(const SampleKindMap&) = delete;
  ~SampleKindMap() {
    systemRelease(table.keys);
    systemRelease(table.flags);
    systemRelease(table.values);
  }
};

// The kind of a sample: its node id and its object's size, when that is a
// whole number below 2^32 (as all but objects of 4 GiB and more are). False
// for the others, which are built one by one.
inline bool sampleKindKey(uint32_t nodeId, double size, uint64_t* key) {
  if (!(size >= 0 && size < 4294967296.0)) return false;
  uint32_t whole = static_cast<uint32_t>(size);
  if (static_cast<double>(whole) != size) return false;
  *key = (static_cast<uint64_t>(nodeId) << 32) | whole;
  return true;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_SAMPLE_KIND_MAP_H_
