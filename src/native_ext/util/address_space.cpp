/*
 * Probes by really reserving the range without access rights and releasing it at once, through
 * VirtualAlloc or mmap.
 */
#include "native_ext/util/address_space.h"

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace native_ext {

bool addressSpaceAvailable(uint64_t bytes) {
  // mmap rejects a zero length, so zero is answered here.
  if (bytes == 0) return true;
  if (bytes > SIZE_MAX) return false;
  size_t length = static_cast<size_t>(bytes);
#if defined(_WIN32)
  void* reserved = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
  if (reserved == nullptr) return false;
  // MEM_RELEASE demands size 0 and frees the whole reservation.
  VirtualFree(reserved, 0, MEM_RELEASE);
  return true;
#else
  void* reserved =
      mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return false;
  munmap(reserved, length);
  return true;
#endif
}

}  // namespace native_ext
