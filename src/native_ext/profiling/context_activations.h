#ifndef NATIVE_EXT_PROFILING_CONTEXT_ACTIVATIONS_H_
#define NATIVE_EXT_PROFILING_CONTEXT_ACTIVATIONS_H_

#include <cstdint>

#include "native_ext/profiling/activation.h"
#include "native_ext/util/hash_table.h"

namespace native_ext {

struct Profiler;

constexpr int32_t kInlineActivations = 2;
constexpr int32_t kFirstArenaActivations = 8;

// The stack of open activations of one context in one Profiler. Two levels
// live inline so the common case allocates nothing; deeper stacks move into
// arena arrays that grow by 1.5x and die with the run's arena.
struct ContextActivations {
  int32_t count;
  int32_t capacity;
  Activation inlineActivations[kInlineActivations];
  Activation* arenaActivations;
};

// Keyed by the context object's identity hash, as its 32-bit pattern.
using ActivationMap = HashTable<uint32_t, ContextActivations, IdentityHash>;

// A fresh entry: empty, room for the inline pair. Slots at and above count
// are written before they are read, so only the header is set: zeroing the
// whole record was the largest cost of entering a fresh context.
inline void initContextActivations(ContextActivations* e) {
  e->count = 0;
  e->capacity = kInlineActivations;
  e->arenaActivations = nullptr;
}

// Slot for a new top activation, or none (stack unchanged) when the arena
// cannot supply a larger array, or when that array would not fit one arena
// block (then the arena is not asked at all).
Activation* pushActivation(Profiler* profiler, ContextActivations* e);

// Opens an activation with the given ids (kTraceIdLength and kSpanIdLength
// bytes) on the stack of context h. Skipped, with nothing changed, when the
// map cannot grow or the arena cannot supply a larger stack. The caller has
// checked that the Profiler runs and that the trace passes its filters.
void enterActivation(Profiler* profiler, uint32_t h, const char* traceId, const char* spanId,
                     int64_t now);

// Pops the top activation of context h, stamps its end and files it into the
// timeline; erases the entry once its stack is empty.
void exitActivation(Profiler* profiler, uint32_t h, int64_t now);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_CONTEXT_ACTIVATIONS_H_
