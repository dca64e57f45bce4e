#include "native_ext/util/system_alloc.h"

#include <cstdlib>

namespace native_ext {
namespace {

int64_t failCountdown = -1;
bool failEverything = false;

bool shouldFail() {
  if (failCountdown < 0) return false;
  if (failCountdown > 1) {
    --failCountdown;
    return false;
  }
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
  if (shouldFail()) return nullptr;
  return std::realloc(block, bytes);
}

void systemRelease(void* block) { std::free(block); }

void failSystemAllocationAt(int64_t n, bool failAll) {
  failCountdown = n < 1 ? -1 : n;
  failEverything = failAll;
}

}  // namespace native_ext
