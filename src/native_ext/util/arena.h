#ifndef NATIVE_EXT_UTIL_ARENA_H_
#define NATIVE_EXT_UTIL_ARENA_H_

#include <cstddef>
#include <cstdint>

namespace native_ext {

// One zeroed system allocation: this header, then `capacity` payload bytes.
struct ArenaBlock {
  unsigned char* payload;
  unsigned char* base;
  uint64_t used;
  uint64_t capacity;
  ArenaBlock* next;
};

// Bump allocator over a chain of blocks. Memory is handed out zero-filled and
// 16-byte aligned, never freed singly, and emptied all at once by arenaReset.
// Blocks are never returned to the system.
struct Arena {
  ArenaBlock* head;
  ArenaBlock* freeList;
  uint64_t blockSize;
};

constexpr uint64_t kArenaAlignment = 16;

bool arenaInit(Arena* arena, uint64_t firstBlockSize, uint64_t blockSize);
void* arenaAllocate(Arena* arena, uint64_t size);
void arenaReset(Arena* arena);
void* blockAllocate(ArenaBlock* block, uint64_t size);

// The largest request that a fresh block of blockSize is sure to serve,
// whatever alignment its payload starts at. A caller that grows an array
// refuses beyond it instead of linking blocks that cannot serve the request.
inline uint64_t arenaLargestAllocation(const Arena* arena) {
  return arena->blockSize < kArenaAlignment ? 0 : arena->blockSize - (kArenaAlignment - 1);
}

// Returns every block to the system. Only for an owner whose creation failed
// (and for tests): a live arena keeps its blocks until the process ends.
void arenaReleaseBlocks(Arena* arena);

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_ARENA_H_
