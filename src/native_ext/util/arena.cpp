#include "native_ext/util/arena.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "native_ext/util/check.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

ArenaBlock* newBlock(uint64_t capacity) {
  // Header plus capacity must not wrap, neither in 64 bits nor in size_t.
  if (capacity > SIZE_MAX - sizeof(ArenaBlock)) return nullptr;
  void* memory = systemAllocateZeroed(static_cast<size_t>(sizeof(ArenaBlock) + capacity));
  if (memory == nullptr) return nullptr;
  ArenaBlock* block = static_cast<ArenaBlock*>(memory);
  block->payload = reinterpret_cast<unsigned char*>(block + 1);
  block->base = block->payload;
  block->capacity = capacity;
  return block;
}

}  // namespace

void* blockAllocate(ArenaBlock* block, uint64_t size) {
  NATIVE_EXT_CHECK(size > 0);
  // Align the absolute address: the payload starts right after the header,
  // which need not sit on a 16-byte boundary.
  uintptr_t cursor = reinterpret_cast<uintptr_t>(block->base) + block->used;
  cursor = (cursor + (kArenaAlignment - 1)) & ~static_cast<uintptr_t>(kArenaAlignment - 1);
  uint64_t offset = cursor - reinterpret_cast<uintptr_t>(block->base);
  if (offset > block->capacity || size > block->capacity - offset) return nullptr;
  block->used = offset + size;
  void* memory = reinterpret_cast<void*>(cursor);
  std::memset(memory, 0, size);
  return memory;
}

bool arenaInit(Arena* arena, uint64_t firstBlockSize, uint64_t blockSize) {
  arena->head = newBlock(firstBlockSize);
  arena->freeList = nullptr;
  arena->blockSize = blockSize;
  return arena->head != nullptr;
}

void* arenaAllocate(Arena* arena, uint64_t size) {
  void* memory = blockAllocate(arena->head, size);
  if (memory != nullptr) return memory;
  ArenaBlock* block = arena->freeList;
  if (block != nullptr) {
    arena->freeList = block->next;
  } else {
    block = newBlock(arena->blockSize);
    if (block == nullptr) return nullptr;
  }
  block->next = arena->head;
  arena->head = block;
  return blockAllocate(block, size);
}

void arenaReset(Arena* arena) {
  ArenaBlock* head = arena->head;
  if (head == nullptr) return;  // arenaInit failed: nothing to empty
  ArenaBlock* last = head;
  for (ArenaBlock* block = head; block != nullptr; block = block->next) {
    block->used = 0;
    last = block;
  }
  if (head->next != nullptr) {
    // Splice head->next .. last in front of the free list, in chain order.
    last->next = arena->freeList;
    arena->freeList = head->next;
    head->next = nullptr;
  }
}

void arenaReleaseBlocks(Arena* arena) {
  for (ArenaBlock* list : {arena->head, arena->freeList}) {
    while (list != nullptr) {
      ArenaBlock* next = list->next;
      systemRelease(list);
      list = next;
    }
  }
  arena->head = nullptr;
  arena->freeList = nullptr;
}

}  // namespace native_ext
