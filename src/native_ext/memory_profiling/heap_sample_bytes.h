#ifndef NATIVE_EXT_MEMORY_PROFILING_HEAP_SAMPLE_BYTES_H_
#define NATIVE_EXT_MEMORY_PROFILING_HEAP_SAMPLE_BYTES_H_

#include <cstdint>

namespace native_ext {

// Bytes a heap sample stands for: its object size times the engine's scaled
// count. Multiplying as doubles never wraps; it is exact while the product
// stays within 2^53, since both factors are then exact doubles.
inline double heapSampleBytes(uint64_t size, uint32_t count) {
  return static_cast<double>(size) * static_cast<double>(count);
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_HEAP_SAMPLE_BYTES_H_
