#include "native_ext/profiling/context_activations.h"

#include <cstring>

#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"

namespace native_ext {

Activation* pushActivation(Profiler* profiler, ContextActivations* e) {
  if (e->arenaActivations == nullptr) {
    if (e->count < kInlineActivations) return &e->inlineActivations[e->count++];
    void* memory = arenaAllocate(&profiler->arena, sizeof(Activation) * kFirstArenaActivations);
    if (memory == nullptr) return nullptr;
    Activation* array = static_cast<Activation*>(memory);
    std::memcpy(array, e->inlineActivations, sizeof(Activation) * e->count);
    e->arenaActivations = array;
    e->capacity = kFirstArenaActivations;
  }
  if (e->count < e->capacity) return &e->arenaActivations[e->count++];
  int32_t grown = static_cast<int32_t>(static_cast<double>(e->capacity) * 1.5);
  void* memory = arenaAllocate(&profiler->arena, sizeof(Activation) * static_cast<uint64_t>(grown));
  if (memory == nullptr) return nullptr;
  Activation* array = static_cast<Activation*>(memory);
  std::memcpy(array, e->arenaActivations, sizeof(Activation) * e->count);
  e->arenaActivations = array;
  e->capacity = grown;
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
