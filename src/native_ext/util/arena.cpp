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

// Keeps up to `keep` bytes of the emptied block's payload resident and returns
// the pages beyond them; gives the number of bytes kept.
uint64_t emptyBlock(ArenaBlock* block, uint64_t keep) {
  block->used = 0;
  block->next = nullptr;
  uint64_t kept = keep < block->capacity ? keep : block->capacity;
  systemDiscardPages(block->base + kept, static_cast<size_t>(block->capacity - kept));
  return kept;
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
  arena->first = arena->head;
  arena->previousRunBytes = 0;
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
  ArenaBlock* first = arena->first;
  if (first == nullptr) return;  // arenaInit failed: nothing to empty
  uint64_t runBytes = 0;
  for (ArenaBlock* block = arena->head; block != nullptr; block = block->next) {
    runBytes += block->used;
  }
  uint64_t keep = runBytes < arena->previousRunBytes ? runBytes : arena->previousRunBytes;
  arena->previousRunBytes = runBytes;

  // The first block is kept first; then the rest of the chain in chain order
  // and the blocks already free, while `keep` is not covered.
  uint64_t keepInFirst = keep < first->capacity ? keep : first->capacity;
  keep -= keepInFirst;
  ArenaBlock* chain = arena->head;
  ArenaBlock* freeBlocks = arena->freeList;
  ArenaBlock** tail = &arena->freeList;
  *tail = nullptr;
  for (ArenaBlock* list : {chain, freeBlocks}) {
    while (list != nullptr) {
      ArenaBlock* next = list->next;
      if (list != first) {
        if (keep > 0) {
          keep -= emptyBlock(list, keep);
          *tail = list;
          tail = &list->next;
        } else {
          systemRelease(list);
        }
      }
      list = next;
    }
  }
  emptyBlock(first, keepInFirst);
  arena->head = first;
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
  arena->first = nullptr;
}

}  // namespace native_ext
