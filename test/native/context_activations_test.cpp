/*
 * Drives the stacks of open activations that a profiler keeps per context hash. Entering pushes a
 * record onto the context's stack, and leaving pops the newest one, stamps its end time and files
 * it in a timeline bucket. A stack is a value in a hash map; it starts in two inline slots and
 * moves to growing arena arrays. The tests share a hand-built profiler and check order, growth,
 * independence of contexts, refused memory and the reset between runs.
 */
#include "native_ext/profiling/context_activations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

// Activation number i: ids spelled from i, opened at 1000 * (i + 1).
Activation numbered(int i) {
  Activation a{};
  // The extra byte takes the terminator that snprintf writes; the copies below leave it out, as
  // the ids are compared by length alone.
  char text[kTraceIdLength + 1];
  // Counting from i + 1 keeps the ids from being all zeros: number 0 has ids that end in 1 and
  // starts at 1000.
  std::snprintf(text, sizeof(text), "%032d", i + 1);
  std::memcpy(a.traceId, text, kTraceIdLength);
  std::snprintf(text, sizeof(text), "%016d", i + 1);
  std::memcpy(a.spanId, text, kSpanIdLength);
  a.startNs = 1000 * (i + 1);
  return a;
}

bool sameOpened(const Activation& a, const Activation& b) {
  return std::memcmp(a.traceId, b.traceId, kTraceIdLength) == 0 &&
         std::memcmp(a.spanId, b.spanId, kSpanIdLength) == 0 && a.startNs == b.startNs;
}

// The pointer decides, not the count: a stack that has shrunk to two or fewer entries still lives
// in its arena array.
const Activation& slotAt(const ContextActivations& e, int i) {
  return e.arenaActivations != nullptr ? e.arenaActivations[i] : e.inlineActivations[i];
}

void enterNumbered(Profiler* p, uint32_t h, int i) {
  Activation a = numbered(i);
  enterActivation(p, h, a.traceId, a.spanId, a.startNs);
}

// A lookup that finds nothing returns bucketCount. The result points into the map's values array,
// which a later enter may move and a last exit empties, so the tests fetch it again after such
// calls.
ContextActivations* entryOf(Profiler* p, uint32_t h) {
  uint32_t index = p->activationMap->get(h);
  return index == p->activationMap->bucketCount ? nullptr : &p->activationMap->values[index];
}

// Uses up the rest of the newest arena block, so that the next arena request
// needs a new block from the system (where the failure seam sits).
void drainArenaHead(Profiler* p) {
  // Allocating straight from the block cannot link a new one, so the loop ends once 16 more bytes
  // do not fit.
  while (blockAllocate(p->arena.head, 16) != nullptr) {
  }
}

// A Profiler built by hand: a first arena block that holds just the first
// timeline chunk, small later blocks, no engine profiler, not in the registry.
class ContextStack : public testing::Test {
 protected:
  void SetUp() override {
    p = static_cast<Profiler*>(systemAllocateZeroed(sizeof(Profiler)));
    ASSERT_NE(p, nullptr);
    // The arena must exist before the timeline chunk, which is taken from it. The added alignment
    // bytes leave room for the padding in front of the chunk.
    ASSERT_TRUE(arenaInit(&p->arena, sizeof(TimelineChunk) + kArenaAlignment, 64 * 1024));
    p->activationMap = hashTableCreate<ActivationMap>();
    p->traceIdFilters = hashTableCreate<TraceIdFilterSet>();
    p->timeline = newTimelineChunk(p);
    ASSERT_NE(p->timeline, nullptr);
    // Exits are ignored while this is false, as a test below shows.
    p->running = true;
  }

  void TearDown() override {
    // The failure setting lies outside the profiler and would carry over into the next test if a
    // failed assertion left it armed.
    failSystemAllocationAt(-1);
    p->activationMap->destroy();
    p->traceIdFilters->destroy();
    // The timeline chunk and the activation arrays live in these blocks and go with them. The
    // profiler holds the arena itself, so it is released last.
    arenaReleaseBlocks(&p->arena);
    systemRelease(p);
  }

  Profiler* p = nullptr;
};

TEST_F(ContextStack, GrowsInlineThenEight12_18_27_40KeepingOrder) {
  ContextActivations e;
  initContextActivations(&e);
  // From 8 on, each new array is half as large again, rounded down: 8, 12, 18, 27, and 27 + 13 =
  // 40.
  auto capacityAfter = [](int pushes) {
    if (pushes <= 2) return 2;
    if (pushes <= 8) return 8;
    if (pushes <= 12) return 12;
    if (pushes <= 18) return 18;
    if (pushes <= 27) return 27;
    return 40;
  };
  const Activation* array = nullptr;
  int moves = 0;
  for (int n = 1; n <= 28; ++n) {
    Activation* slot = pushActivation(p, &e);
    ASSERT_NE(slot, nullptr) << n;
    *slot = numbered(n - 1);
    ASSERT_EQ(e.count, n);
    ASSERT_EQ(e.capacity, capacityAfter(n)) << n;
    ASSERT_EQ(e.arenaActivations == nullptr, n <= 2) << n;
    ASSERT_EQ(slot, &slotAt(e, n - 1)) << n;
    if (e.arenaActivations != array) {
      array = e.arenaActivations;
      ++moves;
    }
    // Rechecking the whole stack after each push pins a bad copy to the very push that moved the
    // array.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sameOpened(slotAt(e, i), numbered(i))) << n << " " << i;
  }
  EXPECT_EQ(moves, 5);  // at pushes 3, 9, 13, 19 and 28
}

TEST_F(ContextStack, ExitsCloseInReverseOrderFileAndEraseTheEmptyEntry) {
  const uint32_t h = 77;
  for (int i = 0; i < 10; ++i) enterNumbered(p, h, i);
  ASSERT_NE(entryOf(p, h), nullptr);
  ASSERT_EQ(entryOf(p, h)->count, 10);

  for (int k = 0; k < 10; ++k) {
    // Exit k must close number 9 - k: the first closes number 9 at 50000, the last closes number 0
    // at 50009 and takes the map entry with it.
    exitActivation(p, h, 50000 + k);
    ContextActivations* e = entryOf(p, h);
    if (k < 9) {
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(e->count, 9 - k);
    } else {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(p->activationMap->liveCount, 0u);
    }
  }
  // All ten lie in bucket 0, filed in closing order: innermost first.
  TimelineBucket* bucket = bucketAt(p, 0);
  ASSERT_EQ(bucket->count, 10);
  for (int k = 0; k < 10; ++k) {
    EXPECT_TRUE(sameOpened(bucket->activations[k], numbered(9 - k))) << k;
    EXPECT_EQ(bucket->activations[k].endNs, 50000 + k);
  }

  exitActivation(p, h, 60000);  // nothing left to close
  EXPECT_EQ(bucket->count, 10);
}

TEST_F(ContextStack, ExitTouchesOnlyItsOwnContextAndOnlyWhileRunning) {
  enterNumbered(p, 1, 0);
  enterNumbered(p, 2, 1);
  // Context 1 now holds numbers 0 and 2, context 2 holds number 1. The exit below must file number
  // 2 and leave one entry in both stacks.
  enterNumbered(p, 1, 2);
  exitActivation(p, 1, 9000);
  ASSERT_EQ(entryOf(p, 1)->count, 1);
  ASSERT_EQ(entryOf(p, 2)->count, 1);
  EXPECT_TRUE(sameOpened(slotAt(*entryOf(p, 2), 0), numbered(1)));
  EXPECT_TRUE(sameOpened(bucketAt(p, 0)->activations[0], numbered(2)));

  exitActivation(p, 3, 9000);  // a context never entered
  // Context 2 still has an open activation, so the stopped state alone explains why this exit
  // files nothing.
  p->running = false;
  exitActivation(p, 2, 9000);
  EXPECT_EQ(entryOf(p, 2)->count, 1);
  EXPECT_EQ(bucketAt(p, 0)->count, 1);
}

TEST_F(ContextStack, StackBackInArenaKeepsUsingTheArena) {
  const uint32_t h = 5;
  for (int i = 0; i < 3; ++i) enterNumbered(p, h, i);
  exitActivation(p, h, 9000);
  exitActivation(p, h, 9001);
  ContextActivations* e = entryOf(p, h);
  // One entry would fit inline again, but the array of 8 stays in use, so the next push must land
  // in its slot 1.
  ASSERT_EQ(e->count, 1);
  ASSERT_NE(e->arenaActivations, nullptr);
  enterNumbered(p, h, 7);
  e = entryOf(p, h);
  ASSERT_EQ(e->count, 2);
  EXPECT_TRUE(sameOpened(e->arenaActivations[1], numbered(7)));
  exitActivation(p, h, 9002);
  TimelineBucket* bucket = bucketAt(p, 0);
  ASSERT_EQ(bucket->count, 3);
  EXPECT_TRUE(sameOpened(bucket->activations[2], numbered(7)));
}

TEST_F(ContextStack, ExhaustedArenaLeavesTheStackUnchanged) {
  const uint32_t h = 9;
  enterNumbered(p, h, 0);
  enterNumbered(p, h, 1);
  // Draining and failing work together: the full head forces a request for a new block, and the
  // armed failure refuses it.
  drainArenaHead(p);
  failSystemAllocationAt(1, true);
  enterNumbered(p, h, 2);  // needs the first arena array
  failSystemAllocationAt(-1);
  ContextActivations* e = entryOf(p, h);
  ASSERT_EQ(e->count, 2);
  EXPECT_EQ(e->capacity, 2);
  EXPECT_EQ(e->arenaActivations, nullptr);
  EXPECT_TRUE(sameOpened(e->inlineActivations[0], numbered(0)));
  EXPECT_TRUE(sameOpened(e->inlineActivations[1], numbered(1)));

  for (int i = 2; i < 8; ++i) enterNumbered(p, h, i);
  e = entryOf(p, h);
  ASSERT_EQ(e->capacity, 8);
  const Activation* array = e->arenaActivations;
  drainArenaHead(p);
  failSystemAllocationAt(1, true);
  enterNumbered(p, h, 8);  // needs the array of 12
  failSystemAllocationAt(-1);
  e = entryOf(p, h);
  ASSERT_EQ(e->count, 8);
  EXPECT_EQ(e->capacity, 8);
  EXPECT_EQ(e->arenaActivations, array);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sameOpened(e->arenaActivations[i], numbered(i)));

  // Exits pair with enters only by order: the lost ninth level costs the
  // eighth its close, nothing else.
  exitActivation(p, h, 70000);
  EXPECT_TRUE(sameOpened(bucketAt(p, 0)->activations[0], numbered(7)));

  // Seven levels are left after the exit. Number 9 takes slot 7, and number 10 needs slot 8, so
  // the growth to 12 that failed before now succeeds.
  enterNumbered(p, h, 9);
  enterNumbered(p, h, 10);
  e = entryOf(p, h);
  ASSERT_EQ(e->count, 9);
  EXPECT_EQ(e->capacity, 12);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(sameOpened(e->arenaActivations[i], numbered(i)));
  EXPECT_TRUE(sameOpened(e->arenaActivations[8], numbered(10)));
}

TEST_F(ContextStack, MapThatCannotGrowSkipsOnlyTheNewContext) {
  // Three live keys fill four buckets to the bound; the fourth must grow.
  for (uint32_t h = 1; h <= 3; ++h) enterNumbered(p, h, static_cast<int>(h));
  ASSERT_EQ(p->activationMap->bucketCount, 4u);
  // The map gets its storage from the system, not from the arena, so no draining is needed here.
  failSystemAllocationAt(1, true);
  enterNumbered(p, 4, 4);
  failSystemAllocationAt(-1);
  EXPECT_EQ(entryOf(p, 4), nullptr);
  for (uint32_t h = 1; h <= 3; ++h) {
    ASSERT_NE(entryOf(p, h), nullptr);
    EXPECT_EQ(entryOf(p, h)->count, 1);
    EXPECT_TRUE(sameOpened(slotAt(*entryOf(p, h), 0), numbered(static_cast<int>(h))));
  }
  exitActivation(p, 4, 9000);
  EXPECT_EQ(bucketAt(p, 0)->count, 0);

  // The refusal is not remembered: with memory back, the same key grows the map from 4 to 8
  // buckets.
  enterNumbered(p, 4, 4);
  ASSERT_NE(entryOf(p, 4), nullptr);
  EXPECT_EQ(p->activationMap->bucketCount, 8u);
}

// The fixture's 64 KiB blocks hold at most 1023 activations: stacks grow to
// 1021 slots, and the next array (1531) cannot fit any block.
TEST_F(ContextStack, StackThatWouldOutgrowABlockRefusesWithoutAskingTheArena) {
  const uint32_t h = 11;
  int opened = 0;
  // The loop ends at the first enter that leaves the count as it was; 2000 is just a stop for a
  // stack that never refuses. Capacities run 40, 60, 90, 135, 202, 303, 454, 681, 1021.
  while (opened < 2000) {
    ContextActivations* e = entryOf(p, h);
    int before = e == nullptr ? 0 : e->count;
    enterNumbered(p, h, opened);
    if (entryOf(p, h)->count == before) break;
    ++opened;
  }
  ASSERT_EQ(opened, 1021);
  ContextActivations* e = entryOf(p, h);
  ASSERT_EQ(e->capacity, 1021);
  const Activation* array = e->arenaActivations;
  // The block chain and the used bytes are recorded because an oversized request links a new block
  // even though it returns null.
  std::vector<ArenaBlock*> blocks;
  for (ArenaBlock* b = p->arena.head; b != nullptr; b = b->next) blocks.push_back(b);
  uint64_t headUsed = p->arena.head->used;

  // Any arena request for the oversized array would link a fresh block.
  for (int i = 0; i < 5000; ++i) enterNumbered(p, h, 5000 + i);
  e = entryOf(p, h);
  ASSERT_EQ(e->count, 1021);
  EXPECT_EQ(e->capacity, 1021);
  EXPECT_EQ(e->arenaActivations, array);
  std::vector<ArenaBlock*> after;
  for (ArenaBlock* b = p->arena.head; b != nullptr; b = b->next) after.push_back(b);
  EXPECT_EQ(after, blocks);
  EXPECT_EQ(p->arena.head->used, headUsed);
  EXPECT_EQ(p->arena.freeList, nullptr);
  for (int i = 0; i < 1021; ++i) ASSERT_TRUE(sameOpened(array[i], numbered(i))) << i;

  // Other contexts and the exits of this one go on as before.
  enterNumbered(p, h + 1, 7);
  ASSERT_NE(entryOf(p, h + 1), nullptr);
  exitActivation(p, h + 1, 900000);
  exitActivation(p, h, 900001);
  EXPECT_EQ(entryOf(p, h)->count, 1020);
  TimelineBucket* bucket = bucketAt(p, 0);
  ASSERT_EQ(bucket->count, 2);
  EXPECT_TRUE(sameOpened(bucket->activations[0], numbered(7)));
  EXPECT_TRUE(sameOpened(bucket->activations[1], numbered(1020)));
}

TEST_F(ContextStack, RunResetForgetsOpenActivations) {
  // Three levels push the stack into the arena, whose memory the reset takes back. An entry that
  // survived would point at memory handed out again.
  enterNumbered(p, 3, 0);
  enterNumbered(p, 3, 1);
  enterNumbered(p, 3, 2);
  resetProfilerRun(p);
  ASSERT_NE(p->timeline, nullptr);
  EXPECT_EQ(entryOf(p, 3), nullptr);
  exitActivation(p, 3, 9000);
  EXPECT_EQ(bucketAt(p, 0)->count, 0);
  enterNumbered(p, 3, 4);
  ContextActivations* e = entryOf(p, 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 1);
  // The new entry starts in its inline slots, with no trace of the array from the run before.
  EXPECT_EQ(e->arenaActivations, nullptr);
}

}  // namespace
}  // namespace native_ext
