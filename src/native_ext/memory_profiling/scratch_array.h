#ifndef NATIVE_EXT_MEMORY_PROFILING_SCRATCH_ARRAY_H_
#define NATIVE_EXT_MEMORY_PROFILING_SCRATCH_ARRAY_H_

#include <cstddef>
#include <type_traits>

#include "native_ext/util/system_alloc.h"

namespace native_ext {

// Per-collect working storage, kept between collects so that it only grows
// with the largest profile seen. Plain records only: it moves on growth.
template <typename T>
struct ScratchArray {
  static_assert(std::is_trivially_copyable_v<T>);

  T* items;
  size_t capacity;

  // Room for count items, growing by at least half; false when the storage
  // cannot be obtained, with the array unchanged.
  bool reserve(size_t count) {
    if (count <= capacity) return true;
    size_t target = capacity + capacity / 2 > count ? capacity + capacity / 2 : count;
    if (target > SIZE_MAX / sizeof(T)) return false;
    void* grown = systemReallocate(items, target * sizeof(T));
    if (grown == nullptr) return false;
    items = static_cast<T*>(grown);
    capacity = target;
    return true;
  }
};

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_SCRATCH_ARRAY_H_
