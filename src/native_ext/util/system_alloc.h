#ifndef NATIVE_EXT_UTIL_SYSTEM_ALLOC_H_
#define NATIVE_EXT_UTIL_SYSTEM_ALLOC_H_

#include <cstddef>
#include <cstdint>

namespace native_ext {

// The one door to the system allocator for the module's own records, so that
// native tests can make the n-th request fail and exercise the failure paths.
void* systemAllocateZeroed(size_t bytes);
void* systemAllocate(size_t bytes);
void* systemReallocate(void* block, size_t bytes);
void systemRelease(void* block);

// Gives the physical pages that lie wholly inside [begin, begin + bytes) back
// to the system. The range stays allocated; its bytes are unspecified until
// written again. Does nothing where the system offers no such call.
void systemDiscardPages(void* begin, size_t bytes);

// Test hook: the n-th request from now (1 = the next one) fails, and so does
// every later one while failAll is set. A negative n turns failures off.
void failSystemAllocationAt(int64_t n, bool failAll = false);

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_SYSTEM_ALLOC_H_
