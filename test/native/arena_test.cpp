#include "native_ext/util/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "native_ext/util/system_alloc.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace native_ext {
namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uintptr_t alignUp(uintptr_t a) { return (a + 15) & ~uintptr_t{15}; }

bool allZero(const void* p, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool inside(const ArenaBlock* block, const void* p, uint64_t size) {
  return address(p) >= address(block->base) &&
         address(p) + size <= address(block->base) + block->capacity;
}

std::vector<ArenaBlock*> listBlocks(ArenaBlock* first) {
  std::vector<ArenaBlock*> blocks;
  for (ArenaBlock* b = first; b != nullptr; b = b->next) blocks.push_back(b);
  return blocks;
}

// Arenas keep their first block for life; the tests give it back, so the
// sanitizer's leak check stays meaningful for everything else.
class ArenaTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kBlock = 256;

  void SetUp() override { ASSERT_TRUE(arenaInit(&arena, kBlock, kBlock)); }

  void TearDown() override {
    failSystemAllocationAt(-1);
    arenaReleaseBlocks(&arena);
  }

  // Bytes that a fresh block can hand out in one piece.
  uint64_t wholeBlock(const ArenaBlock* block) const {
    return block->capacity - (alignUp(address(block->base)) - address(block->base));
  }

  Arena arena{};
};

// Blocks with a base at every distance from a 16-byte boundary: the cursor is
// aligned as an address, and the skipped bytes count as used.
TEST(BlockAllocate, AlignsTheAbsoluteAddress) {
  alignas(16) unsigned char storage[256 + 16];
  for (unsigned misalign : {0u, 1u, 8u, 15u}) {
    SCOPED_TRACE(misalign);
    ArenaBlock block{};
    block.payload = block.base = storage + misalign;
    block.capacity = 256;
    void* first = blockAllocate(&block, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(address(first), alignUp(address(block.base)));
    EXPECT_EQ(block.used, address(first) - address(block.base) + 1);
    void* second = blockAllocate(&block, 1);
    EXPECT_EQ(address(second), address(first) + 16);
  }
}

TEST(BlockAllocate, ExactFitAndOneByteOver) {
  alignas(16) unsigned char storage[128 + 16];
  ArenaBlock block{};
  block.payload = block.base = storage + 8;  // 8 bytes of padding before the first hand-out
  block.capacity = 128;
  EXPECT_EQ(blockAllocate(&block, 121), nullptr);
  EXPECT_EQ(block.used, 0u);
  void* p = blockAllocate(&block, 120);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(block.used, block.capacity);
  EXPECT_EQ(blockAllocate(&block, 1), nullptr);
  EXPECT_EQ(block.used, block.capacity);
}

TEST_F(ArenaTest, HandOutsAreAlignedZeroedAndPacked) {
  struct Case {
    uint64_t size;
    uint64_t advance;  // distance to the next hand-out
  };
  const Case cases[] = {{1, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {40, 48}};
  ArenaBlock* head = arena.head;
  void* first = arenaAllocate(&arena, 1);
  EXPECT_EQ(address(first), alignUp(address(head->base)));
  uintptr_t expected = address(first) + 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = arenaAllocate(&arena, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(address(p), expected);
    EXPECT_EQ(address(p) % 16, 0u);
    EXPECT_TRUE(allZero(p, c.size));
    std::memset(p, 0xFF, c.size);
    expected += c.advance;
  }
  EXPECT_EQ(arena.head, head);
}

TEST_F(ArenaTest, ExactFitStaysInBlockAndTheNextRequestLinksAnother) {
  ArenaBlock* first = arena.head;
  void* p = arenaAllocate(&arena, wholeBlock(first));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(first->used, first->capacity);
  EXPECT_EQ(arena.head, first);

  void* q = arenaAllocate(&arena, 1);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(arena.head, first);
  EXPECT_EQ(arena.head->next, first);
  EXPECT_TRUE(inside(arena.head, q, 1));
}

// 200 bytes never fit twice into one 256-byte block: one block per request.
std::vector<ArenaBlock*> runOfBlocks(Arena* arena, int count) {
  for (int i = 0; i < count; ++i) {
    void* p = arenaAllocate(arena, 200);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) std::memset(p, 0xAB, 200);
  }
  return listBlocks(arena->head);
}

TEST_F(ArenaTest, ResetKeepsWhatTwoRunsInARowNeededAndReusesItInOrder) {
  ArenaBlock* first = arena.head;
  // The first run has no run before it: only the first block stays.
  std::vector<ArenaBlock*> run1 = runOfBlocks(&arena, 3);
  ASSERT_EQ(run1.size(), 3u);
  ASSERT_EQ(run1.back(), first);
  arenaReset(&arena);
  EXPECT_EQ(listBlocks(arena.head), std::vector<ArenaBlock*>{first});
  EXPECT_EQ(arena.freeList, nullptr);

  // Two runs of three blocks in a row: the second one's blocks stay, after
  // the first block, in chain order.
  std::vector<ArenaBlock*> run2 = runOfBlocks(&arena, 3);
  ASSERT_EQ(run2.size(), 3u);
  arenaReset(&arena);
  EXPECT_EQ(listBlocks(arena.head), std::vector<ArenaBlock*>{first});
  EXPECT_EQ(listBlocks(arena.freeList), (std::vector<ArenaBlock*>{run2[0], run2[1]}));
  for (ArenaBlock* b : run2) EXPECT_EQ(b->used, 0u);

  // The next run needs no system allocation for as many blocks as it has.
  failSystemAllocationAt(1, true);
  const ArenaBlock* expectedOrder[] = {first, run2[0], run2[1]};
  for (const ArenaBlock* expected : expectedOrder) {
    void* p = arenaAllocate(&arena, 200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(arena.head, expected);
    EXPECT_TRUE(inside(arena.head, p, 200));
    EXPECT_TRUE(allZero(p, 200));
  }
  EXPECT_EQ(arena.freeList, nullptr);
  EXPECT_EQ(arenaAllocate(&arena, 200), nullptr);
  failSystemAllocationAt(-1);
  EXPECT_NE(arenaAllocate(&arena, 200), nullptr);
  EXPECT_EQ(listBlocks(arena.head).size(), 4u);
}

TEST_F(ArenaTest, ASpikeRunReturnsItsBlocksAtItsOwnReset) {
  ArenaBlock* first = arena.head;
  for (int run = 0; run < 3; ++run) {
    runOfBlocks(&arena, 2);
    arenaReset(&arena);
  }
  ASSERT_EQ(listBlocks(arena.freeList).size(), 1u);

  // A spike of six blocks after runs of two keeps two.
  ASSERT_EQ(runOfBlocks(&arena, 6).size(), 6u);
  arenaReset(&arena);
  EXPECT_EQ(arena.head, first);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(listBlocks(arena.freeList).size(), 1u);

  // A light run after it keeps the first block only.
  ASSERT_NE(arenaAllocate(&arena, 8), nullptr);
  arenaReset(&arena);
  EXPECT_EQ(listBlocks(arena.head), std::vector<ArenaBlock*>{first});
  EXPECT_EQ(arena.freeList, nullptr);
  EXPECT_EQ(first->used, 0u);
}

TEST(ArenaReset, TheFirstBlockStaysHeadWhateverItsSize) {
  // A first block that holds a large record and small later blocks that
  // cannot: the record must fit again after any reset.
  Arena arena{};
  ASSERT_TRUE(arenaInit(&arena, 4096, 256));
  ArenaBlock* first = arena.head;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NE(arenaAllocate(&arena, 4000), nullptr);
    for (int i = 0; i < 5; ++i) ASSERT_NE(arenaAllocate(&arena, 200), nullptr);
    ASSERT_NE(arena.head, first);
    arenaReset(&arena);
    EXPECT_EQ(arena.head, first);
    EXPECT_EQ(first->next, nullptr);
  }
  arenaReleaseBlocks(&arena);
}

#if defined(__linux__)
// Which pages of [begin, begin + bytes) are resident, one flag per page.
std::vector<bool> residentPages(const void* begin, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec(bytes / page);
  EXPECT_EQ(mincore(const_cast<void*>(begin), bytes, vec.data()), 0);
  std::vector<bool> resident;
  for (unsigned char v : vec) resident.push_back((v & 1) != 0);
  return resident;
}

TEST(ArenaReset, ReturnsThePhysicalPagesBeyondWhatIsKept) {
  constexpr uint64_t kBlockBytes = 1 << 20;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  Arena arena{};
  ASSERT_TRUE(arenaInit(&arena, kBlockBytes, kBlockBytes));
  ArenaBlock* block = arena.head;
  // Whole pages of the payload, from the first page boundary in it.
  const uintptr_t from = (address(block->base) + page - 1) & ~(page - 1);
  const size_t span = ((address(block->base) + kBlockBytes) & ~(page - 1)) - from;
  const void* pages = reinterpret_cast<const void*>(from);
  const size_t quarter = span / page / 4;
  auto touch = [&](uint64_t bytes) {
    void* p = arenaAllocate(&arena, bytes);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x77, bytes);
  };

  touch(kBlockBytes / 4);
  arenaReset(&arena);  // no run before it: nothing is kept
  for (bool resident : residentPages(pages, span)) EXPECT_FALSE(resident);

  touch(kBlockBytes / 4);
  arenaReset(&arena);
  touch(kBlockBytes - 16);  // a spike over the whole block
  arenaReset(&arena);       // keeps the quarter that both runs used
  std::vector<bool> resident = residentPages(pages, span);
  for (size_t i = 0; i + 1 < quarter; ++i) EXPECT_TRUE(resident[i]) << i;
  for (size_t i = quarter + 1; i < resident.size(); ++i) EXPECT_FALSE(resident[i]) << i;

  // Returned pages are handed out zeroed like any other.
  void* p = arenaAllocate(&arena, kBlockBytes - 16);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(allZero(p, kBlockBytes - 16));
  arenaReleaseBlocks(&arena);
}
#endif

TEST_F(ArenaTest, StaleBytesNeverShowAfterReset) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    for (uint64_t size : {24u, 200u, 100u, 7u, 240u}) {
      void* p = arenaAllocate(&arena, size);
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(allZero(p, size));
      std::memset(p, 0x5A, size);
    }
    arenaReset(&arena);
  }
}

TEST_F(ArenaTest, OversizeRequestLinksABlockThatServesTheNextSmallOne) {
  ArenaBlock* first = arena.head;
  ASSERT_NE(arenaAllocate(&arena, 16), nullptr);
  EXPECT_EQ(arenaAllocate(&arena, kBlock + 1), nullptr);
  ArenaBlock* fresh = arena.head;
  ASSERT_NE(fresh, first);
  EXPECT_EQ(fresh->next, first);
  EXPECT_EQ(fresh->used, 0u);

  // The room left in the first block is not searched again.
  void* p = arenaAllocate(&arena, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(arena.head, fresh);
  EXPECT_TRUE(inside(fresh, p, 16));
}

TEST_F(ArenaTest, FailedBlockAllocationChangesNothing) {
  ASSERT_NE(arenaAllocate(&arena, 200), nullptr);
  ASSERT_NE(arenaAllocate(&arena, 200), nullptr);  // two blocks in the chain
  ArenaBlock* head = arena.head;
  ArenaBlock* older = head->next;
  uint64_t headUsed = head->used;
  uint64_t olderUsed = older->used;

  failSystemAllocationAt(1);
  EXPECT_EQ(arenaAllocate(&arena, 200), nullptr);
  EXPECT_EQ(arena.head, head);
  EXPECT_EQ(head->next, older);
  EXPECT_EQ(older->next, nullptr);
  EXPECT_EQ(arena.freeList, nullptr);
  EXPECT_EQ(head->used, headUsed);
  EXPECT_EQ(older->used, olderUsed);

  // Requests that fit the head still succeed while the system refuses.
  failSystemAllocationAt(1, true);
  EXPECT_NE(arenaAllocate(&arena, 16), nullptr);
  failSystemAllocationAt(-1);
  EXPECT_NE(arenaAllocate(&arena, 200), nullptr);
}

TEST(ArenaInit, FailsWhenTheFirstBlockCannotBeAllocated) {
  Arena arena{};
  failSystemAllocationAt(1);
  EXPECT_FALSE(arenaInit(&arena, 1024, 1024));
  failSystemAllocationAt(-1);
}

TEST(ArenaInit, FirstBlockSizeAndBlockSizeAreIndependent) {
  Arena arena{};
  ASSERT_TRUE(arenaInit(&arena, 64, 512));
  ArenaBlock* first = arena.head;
  EXPECT_EQ(first->capacity, 64u);
  EXPECT_EQ(first->base, first->payload);
  EXPECT_EQ(arena.freeList, nullptr);
  EXPECT_NE(arenaAllocate(&arena, 300), nullptr);
  EXPECT_EQ(arena.head->capacity, 512u);
  systemRelease(arena.head);
  systemRelease(first);
}

// Header plus capacity would wrap to a small allocation whose "capacity"
// then lets hand-outs run past its end.
TEST(ArenaSizes, CapacitiesThatWrapWithTheHeaderAreRefused) {
  const uint64_t wrapping[] = {UINT64_MAX, UINT64_MAX - sizeof(ArenaBlock) + 1,
                               UINT64_MAX - sizeof(ArenaBlock) + 16};
  for (uint64_t capacity : wrapping) {
    SCOPED_TRACE(capacity);
    Arena arena{};
    EXPECT_FALSE(arenaInit(&arena, capacity, 256));
    EXPECT_EQ(arena.head, nullptr);

    ASSERT_TRUE(arenaInit(&arena, 64, capacity));
    ArenaBlock* first = arena.head;
    EXPECT_EQ(arenaAllocate(&arena, 128), nullptr);
    EXPECT_EQ(arena.head, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(arena.freeList, nullptr);
    arenaReleaseBlocks(&arena);
  }
}

TEST(ArenaSizes, LargestAllocationFitsAFreshBlockAtAnyAlignment) {
  Arena arena{};
  ASSERT_TRUE(arenaInit(&arena, 64, 256));
  EXPECT_EQ(arenaLargestAllocation(&arena), 256u - 15u);
  for (uint64_t skew = 0; skew < 16; ++skew) {
    ArenaBlock block{};
    alignas(16) unsigned char payload[256 + 16];
    block.base = block.payload = payload + skew;
    block.capacity = 256;
    EXPECT_NE(blockAllocate(&block, arenaLargestAllocation(&arena)), nullptr) << skew;
  }
  arena.blockSize = 8;
  EXPECT_EQ(arenaLargestAllocation(&arena), 0u);
  arenaReleaseBlocks(&arena);
}

TEST(ArenaDeathTest, ZeroSizeAbortsNamingFileAndCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Arena arena{};
  ASSERT_TRUE(arenaInit(&arena, 64, 64));
  EXPECT_DEATH(arenaAllocate(&arena, 0), "arena\\.cpp:[0-9]+: assertion failed: size > 0");
  systemRelease(arena.head);
}

}  // namespace
}  // namespace native_ext
