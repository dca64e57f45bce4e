#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_TREE_STACK_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_TREE_STACK_H_

#include <cstddef>
#include <cstdint>

#include "native_ext/util/system_alloc.h"

namespace native_ext {

constexpr size_t kHeapTreeStackReservedPairs = 128;

template <typename Node>
struct HeapTreeEntry {
  Node* node;
  uint32_t parentId;
};

// Work list of the allocation tree walk. It is emptied, never released,
// between walks, so deep or wide trees cost no fresh storage once it has
// grown to fit them.
template <typename Node>
struct HeapTreeStack {
  HeapTreeEntry<Node>* entries;
  size_t count;
  size_t capacity;

  // False when the storage cannot be obtained; the stack is then unchanged.
  bool reserve(size_t pairs) {
    if (pairs <= capacity) return true;
    if (pairs > SIZE_MAX / sizeof(HeapTreeEntry<Node>)) return false;
    void* grown = systemReallocate(entries, pairs * sizeof(HeapTreeEntry<Node>));
    if (grown == nullptr) return false;
    entries = static_cast<HeapTreeEntry<Node>*>(grown);
    capacity = pairs;
    return true;
  }

  bool push(Node* node, uint32_t parentId) {
    if (count == capacity) {
      if (count > (SIZE_MAX - 3) / 3) return false;
      if (!reserve((count + 1) * 3 / 2)) return false;
    }
    entries[count++] = {node, parentId};
    return true;
  }

  bool empty() const { return count == 0; }
  HeapTreeEntry<Node> pop() { return entries[--count]; }
  void clear() { count = 0; }
};

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_TREE_STACK_H_
