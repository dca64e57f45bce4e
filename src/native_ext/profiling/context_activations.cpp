#include "native_ext/profiling/context_activations.h"

#include <cstdint>
#include <cstring>

#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"

namespace native_ext {

namespace {

// Moves the stack's count activations into a new arena array of capacity
// slots; false, with the stack as it was, when the arena cannot supply it.
bool moveToArenaArray(Profiler* profiler, ContextActivations* e, int64_t capacity) {
  if (capacity > INT32_MAX) return false;
  uint64_t bytes = sizeof(Activation) * static_cast<uint64_t>(capacity);
  // An array larger than a block would make every further enter link a new
  // block that cannot serve it: memory without bound for nothing recorded.
  if (bytes > arenaLargestAllocation(&profiler->arena)) return false;
  void* memory = arenaAllocate(&profiler->arena, bytes);
  if (memory == nullptr) return false;
  const Activation* from =
      e->arenaActivations != nullptr ? e->arenaActivations : e->inlineActivations;
  std::memcpy(memory, from, sizeof(Activation) * static_cast<size_t>(e->count));
  e->arenaActivations = static_cast<Activation*>(memory);
  e->capacity = static_cast<int32_t>(capacity);
  return true;
}

}  // namespace

Activation* pushActivation(Profiler* profiler, ContextActivations* e) {
  if (e->arenaActivations == nullptr) {
    if (e->count < kInlineActivations) return &e->inlineActivations[e->count++];
    if (!moveToArenaArray(profiler, e, kFirstArenaActivations)) return nullptr;
  }
  if (e->count == e->capacity) {
    int64_t grown = static_cast<int64_t>(static_cast<double>(e->capacity) * 1.5);
    if (!moveToArenaArray(profiler, e, grown)) return nullptr;
  }
  return &e->arenaActivations[e->count++];
}

void enterActivation(Profiler* profiler, uint32_t h, const char* traceId, const char* spanId,
                     int64_t now) {
  ActivationMap* map = profiler->activationMap;
  uint32_t index = map->get(h);
  if (index == map->bucketCount) {
    PutResult put = map->put(h);
    if (put.outcome == kPutFailed) return;
    index = put.index;
    initContextActivations(&map->values[index]);
  }
  Activation* slot = pushActivation(profiler, &map->values[index]);
  if (slot == nullptr) return;
  std::memcpy(slot->traceId, traceId, kTraceIdLength);
  std::memcpy(slot->spanId, spanId, kSpanIdLength);
  slot->startNs = now;
}

void exitActivation(Profiler* profiler, uint32_t h, int64_t now) {
  if (!profiler->running) return;
  ActivationMap* map = profiler->activationMap;
  uint32_t index = map->get(h);
  if (index == map->bucketCount) return;
  ContextActivations* e = &map->values[index];
  if (e->count == 0) return;
  --e->count;
  Activation* closed = e->arenaActivations != nullptr ? &e->arenaActivations[e->count]
                                                      : &e->inlineActivations[e->count];
  closed->endNs = now;
  fileActivation(profiler, *closed);
  if (e->count == 0) map->erase(index);
}

}  // namespace native_ext
