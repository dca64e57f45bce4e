#include "native_ext/profiling/context_binding.h"

#include <cstdint>
#include <cstring>

#include "native_ext/isolate_state_binding.h"
#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/context_activations.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/trace_id.h"

namespace native_ext {
namespace {

// Converts an id argument that is not a string as Utf8Value would. A throw
// is swallowed (these calls throw nothing) and rejects the id; a
// termination is passed on, and the caller stops at once.
IdText convertId(v8::Isolate* isolate, v8::Local<v8::Value> value, v8::Local<v8::String>* str) {
  bool converted;
  if (!stringOfValue(isolate, value, str).To(&converted)) return IdText::kTerminated;
  return converted ? IdText::kAccepted : IdText::kRejected;
}

// The id's UTF-8 text (lone surrogates as U+FFFD), accepted only when it
// is exactly kBytes bytes and not all "0". out holds 3 * kBytes bytes.
template <size_t kBytes>
IdText readIdText(v8::Isolate* isolate, v8::Local<v8::String> str, char* out) {
  if (!writeUtf8Exact<kBytes>(isolate, str, out)) return IdText::kRejected;
  uint64_t differences = 0;
  for (size_t i = 0; i < kBytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, out + i, 8);
    differences |= word ^ 0x3030303030303030ull;
  }
  return differences != 0 ? IdText::kAccepted : IdText::kRejected;
}

// A span's work is entered again and again with the same id strings, and a
// string never changes: the last string object seen in each id position is
// kept with its verdict and text, and the same object is not read again.
// Moving the handle to a new string costs more than reading it, so that is
// done only while the cache earns hits, or every kRetryMisses-th miss, and
// ids that never repeat cost little more than without it.
constexpr uint32_t kRetryMisses = 16;

template <size_t kBytes>
IdText stringIdText(v8::Isolate* isolate, v8::Local<v8::String> str, char* out,
                    IdCache<kBytes>* cache) {
  // Copied out, not pointed at: converting the other id may run user code
  // that enters a context and so replaces the cached text.
  if (cache->str == str) {
    ++cache->hits;
    std::memcpy(out, cache->text, kBytes);
    return cache->verdict;
  }
  IdText verdict = readIdText<kBytes>(isolate, str, out);
  if (cache->hits > 0 || cache->str.IsEmpty() || ++cache->misses >= kRetryMisses) {
    cache->str.Reset(isolate, str);
    cache->verdict = verdict;
    std::memcpy(cache->text, out, kBytes);
    cache->hits = 0;
    cache->misses = 0;
  }
  return verdict;
}

template <size_t kBytes>
IdText idText(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out, IdCache<kBytes>* cache) {
  if (value->IsString()) return stringIdText(isolate, value.As<v8::String>(), out, cache);
  v8::Local<v8::String> str;
  IdText converted = convertId(isolate, value, &str);
  if (converted != IdText::kAccepted) return converted;
  return readIdText<kBytes>(isolate, str, out);
}

// Contexts must be objects: other values have no identity hash, and the
// calls then do nothing rather than share a made-up key with some other
// context.
uint32_t contextHash(v8::Local<v8::Value> context) {
  return static_cast<uint32_t>(context.As<v8::Object>()->GetIdentityHash());
}

}  // namespace

void releaseContextIdCaches(ContextIdCaches* caches) {
  caches->traceId.str.Reset();
  caches->spanId.str.Reset();
}

namespace {

// The bodies of enterContext once a Profiler exists and of exitContext
// while one runs. Apart, so that the calls made before return without
// setting up a frame.
[[gnu::noinline]] void enterContextOf(const v8::FunctionCallbackInfo<v8::Value>& info,
                                      IsolateState* state) {
  const ProfilerRegistry& registry = state->profilers;
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  v8::Local<v8::Value> traceArg = info[1];
  v8::Local<v8::Value> spanArg = info[2];
  // Reading a string runs no user code: with no profiler running, only ids
  // of other kinds still need their conversion.
  if (registry.runningProfilers == nullptr && traceArg->IsString() && spanArg->IsString()) return;

  v8::Isolate* isolate = info.GetIsolate();
  char traceId[3 * kTraceIdLength];
  char spanId[3 * kSpanIdLength];
  // Both are converted before either is judged, as each may run user code.
  IdText trace = idText(isolate, traceArg, traceId, &state->contextIds.traceId);
  if (trace == IdText::kTerminated) return;
  IdText span = idText(isolate, spanArg, spanId, &state->contextIds.spanId);
  if (trace != IdText::kAccepted || span != IdText::kAccepted) return;
  // The conversions may have started or stopped profilers.
  if (registry.runningProfilers == nullptr) return;

  uint32_t h = contextHash(context);
  int64_t now = monotonicNanos();
  bool hashed = false;
  uint64_t traceHash = 0;
  for (Profiler* p = registry.runningProfilers; p != nullptr; p = p->nextRunning) {
    if (p->onlyFilteredStacktraces) {
      if (!hashed) {
        traceHash = traceIdHash(traceId, kTraceIdLength);
        hashed = true;
      }
      if (p->traceIdFilters->get(traceHash) == p->traceIdFilters->bucketCount) continue;
    }
    enterActivation(p, h, traceId, spanId, now);
  }
}

[[gnu::noinline]] void exitContextIn(const v8::FunctionCallbackInfo<v8::Value>& info,
                                     Profiler* running) {
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  uint32_t h = contextHash(context);
  int64_t now = monotonicNanos();
  for (Profiler* p = running; p != nullptr; p = p->nextRunning) {
    exitActivation(p, h, now);
  }
}

// A thread that last ran another isolate: the state is looked up.
[[gnu::noinline]] void enterContextLookingUp(const v8::FunctionCallbackInfo<v8::Value>& info) {
  IsolateState* state = findIsolateState(info.GetIsolate());
  if (state != nullptr && state->profilers.count != 0) enterContextOf(info, state);
}

[[gnu::noinline]] void exitContextLookingUp(const v8::FunctionCallbackInfo<v8::Value>& info) {
  IsolateState* state = findIsolateState(info.GetIsolate());
  if (state != nullptr && state->profilers.runningProfilers != nullptr) {
    exitContextIn(info, state->profilers.runningProfilers);
  }
}

}  // namespace

// The cache's state is never none when its isolate matches.
void enterContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (isolateStateCache.isolate != info.GetIsolate()) [[unlikely]] {
    return enterContextLookingUp(info);
  }
  IsolateState* state = isolateStateCache.state;
  if (state->profilers.count == 0) return;
  enterContextOf(info, state);
}

void exitContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (isolateStateCache.isolate != info.GetIsolate()) [[unlikely]] {
    return exitContextLookingUp(info);
  }
  Profiler* running = isolateStateCache.state->profilers.runningProfilers;
  if (running == nullptr) return;
  exitContextIn(info, running);
}

}  // namespace native_ext
