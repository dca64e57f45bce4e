/*
 * Forwards requests to the C allocator, after a countdown shared by the three allocating calls has
 * decided whether to return null instead. Releases and page discards bypass it.
 */
#include "native_ext/util/system_alloc.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace native_ext {
namespace {

int64_t failCountdown = -1;
bool failEverything = false;

bool shouldFail() {
  if (failCountdown < 0) return false;
  // Armed with 3, two requests pass and leave 1; the third fails.
  if (failCountdown > 1) {
    --failCountdown;
    return false;
  }
  // With failEverything set the count stays at 1, so later requests fail too.
  if (!failEverything) failCountdown = -1;
  return true;
}

}  // namespace

void* systemAllocateZeroed(size_t bytes) {
  if (shouldFail()) return nullptr;
  return std::calloc(1, bytes);
}

void* systemAllocate(size_t bytes) {
  if (shouldFail()) return nullptr;
  return std::malloc(bytes);
}

void* systemReallocate(void* block, size_t bytes) {
  // As with a failed realloc, the old block stays valid.
  if (shouldFail()) return nullptr;
  return std::realloc(block, bytes);
}

void systemRelease(void* block) { std::free(block); }

void systemDiscardPages(void* begin, size_t bytes) {
#if defined(__linux__) || defined(__APPLE__)
  static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounded inwards to spare neighbours on the edge pages: with 4096-byte pages, addresses 100 to
  // 9000 discard only 4096 to 8192.
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + pageSize - 1) & ~(pageSize - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(pageSize - 1);
  if (end <= first) return;
#if defined(__linux__)
  // Private anonymous pages read back as zeros once touched again.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
  madvise(reinterpret_cast<void*>(first), end - first, MADV_FREE);
#endif
#else
  (void)begin;
  (void)bytes;
#endif
}

void failSystemAllocationAt(int64_t n, bool failAll) {
  failCountdown = n < 1 ? -1 : n;
  failEverything = failAll;
}

}  // namespace native_ext
