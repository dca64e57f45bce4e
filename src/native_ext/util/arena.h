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
// 16-byte aligned, never freed singly, and emptied all at once by arenaReset,
// which also returns to the system what the next run is not likely to need.
struct Arena {
  ArenaBlock* head;
  ArenaBlock* freeList;
  uint64_t blockSize;
  // The block that arenaInit created: head again after every reset.
  ArenaBlock* first;
  // Payload bytes that the run before the last reset used.
  uint64_t previousRunBytes;
};

constexpr uint64_t kArenaAlignment = 16;

bool arenaInit(Arena* arena, uint64_t firstBlockSize, uint64_t blockSize);
void* arenaAllocate(Arena* arena, uint64_t size);
// Empties every block and makes the first block head again. The arena then
// keeps as much memory as both the finished run and the one before it used:
// a steady load reuses its blocks and pages, while a spike gives its memory
// back at its own reset. Blocks beyond that go back to the system, and so do
// the physical pages of kept blocks beyond it; the first block always stays.
void arenaReset(Arena* arena);
void* blockAllocate(ArenaBlock* block, uint64_t size);

// The largest request that a fresh block of blockSize is sure to serve,
// whatever alignment its payload starts at. A caller that grows an array
// refuses beyond it instead of linking blocks that cannot serve the request.
inline uint64_t arenaLargestAllocation(const Arena* arena) {
  return arena->blockSize < kArenaAlignment ? 0 : arena->blockSize - (kArenaAlignment - 1);
}

// Returns every block to the system. Only for an owner whose creation failed
// (and for tests): a live arena keeps at least one block until the process
// ends.
void arenaReleaseBlocks(Arena* arena);

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_ARENA_H_
