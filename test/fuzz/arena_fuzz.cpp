// The arena under any sequence of allocations, resets and failing system
// allocations: every hand-out is zero-filled (also over bytes an earlier run
// wrote), 16-byte aligned, inside the block that serves it and apart from
// every other hand-out of the run; a request that a fresh block can serve
// never fails unless the system refused; a reset leaves the first block as
// head and keeps no block that the last two runs did not need.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using fuzzing::FuzzInput;

struct Handout {
  uintptr_t begin;
  uint64_t size;
};

bool inBlock(const ArenaBlock* b, uintptr_t begin, uint64_t size) {
  uintptr_t base = reinterpret_cast<uintptr_t>(b->base);
  return begin >= base && begin - base + size <= b->used && b->used <= b->capacity;
}

void checkApart(std::vector<Handout>* live, Handout h) {
  for (const Handout& o : *live) {
    FUZZ_CHECK(h.begin + h.size <= o.begin || o.begin + o.size <= h.begin,
               "%llu bytes at %p overlap %llu at %p", static_cast<unsigned long long>(h.size),
               reinterpret_cast<void*>(h.begin), static_cast<unsigned long long>(o.size),
               reinterpret_cast<void*>(o.begin));
  }
  live->push_back(h);
}

uint64_t payloadUsed(const Arena& arena) {
  uint64_t used = 0;
  for (const ArenaBlock* b = arena.head; b != nullptr; b = b->next) used += b->used;
  return used;
}

void checkReset(const Arena& arena, uint64_t keep) {
  FUZZ_CHECK(arena.head == arena.first, "head is not the first block after a reset");
  FUZZ_CHECK(arena.head->used == 0 && arena.head->next == nullptr, "head not emptied");
  uint64_t kept = 0;
  uint64_t largest = 0;
  for (const ArenaBlock* b = arena.freeList; b != nullptr; b = b->next) {
    FUZZ_CHECK(b != arena.first, "the first block is on the free list");
    FUZZ_CHECK(b->used == 0, "a free block has %llu bytes used",
               static_cast<unsigned long long>(b->used));
    kept += b->capacity;
    largest = std::max(largest, b->capacity);
  }
  // Beyond the first block, only as many blocks as cover what both runs used.
  uint64_t beyondFirst = keep > arena.first->capacity ? keep - arena.first->capacity : 0;
  FUZZ_CHECK(kept == 0 || kept - largest < beyondFirst,
             "%llu bytes of free blocks kept for %llu bytes beyond the first block",
             static_cast<unsigned long long>(kept), static_cast<unsigned long long>(beyondFirst));
}

}  // namespace
}  // namespace native_ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace native_ext;
  fuzzing::FuzzInput in{data, size};
  // Small blocks, so that a short program crosses blocks and resets often.
  uint64_t firstBlock = 1 + in.below(4096);
  uint64_t blockSize = 1 + in.below(4096);
  Arena arena{};
  if (!arenaInit(&arena, firstBlock, blockSize)) return 0;
  std::vector<Handout> live;
  uint64_t previousRun = 0;
  while (!in.done()) {
    uint8_t op = in.byte() % 8;
    if (op == 7) {
      uint64_t run = payloadUsed(arena);
      arenaReset(&arena);
      checkReset(arena, std::min(run, previousRun));
      previousRun = run;
      live.clear();
      continue;
    }
    // Mostly small requests, some near or past a block's size.
    uint64_t request =
        op < 4 ? 1 + in.below(64) : 1 + in.below(static_cast<uint32_t>(2 * blockSize));
    bool refuse = op == 6;
    ArenaBlock* head = arena.head;
    ArenaBlock* freeList = arena.freeList;
    uint64_t headUsed = head->used;
    if (refuse) failSystemAllocationAt(1, true);
    void* memory = arenaAllocate(&arena, request);
    failSystemAllocationAt(-1);
    if (memory == nullptr) {
      // Only a request past what a fresh block serves, or a new block that
      // the system refused; the latter changes nothing.
      bool refused = refuse && freeList == nullptr;
      FUZZ_CHECK(request > arenaLargestAllocation(&arena) || refused,
                 "%llu bytes refused with blocks of %llu", static_cast<unsigned long long>(request),
                 static_cast<unsigned long long>(blockSize));
      if (refused) {
        FUZZ_CHECK(arena.head == head && arena.freeList == nullptr && head->used == headUsed,
                   "a refused block changed the arena");
      }
      continue;
    }
    uintptr_t begin = reinterpret_cast<uintptr_t>(memory);
    FUZZ_CHECK(begin % kArenaAlignment == 0, "address %p", memory);
    FUZZ_CHECK(inBlock(arena.head, begin, request), "hand-out outside the head block");
    const unsigned char* bytes = static_cast<const unsigned char*>(memory);
    for (uint64_t i = 0; i < request; ++i) {
      FUZZ_CHECK(bytes[i] == 0, "byte %llu of %llu is %u", static_cast<unsigned long long>(i),
                 static_cast<unsigned long long>(request), bytes[i]);
    }
    checkApart(&live, Handout{begin, request});
    // What the next run must not see.
    std::fill(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + request,
              0xA5);
  }
  arenaReleaseBlocks(&arena);
  return 0;
}
