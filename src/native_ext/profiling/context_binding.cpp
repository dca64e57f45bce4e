#include "native_ext/profiling/context_binding.h"

#include <cstdint>
#include <cstring>

#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/context_activations.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/trace_id.h"

namespace native_ext {
namespace {

enum class IdText { kAccepted, kRejected, kTerminated };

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
// ids that never repeat cost little more than without it. Persistent, not
// Global: nothing must touch the engine at exit, when it is gone.
constexpr uint32_t kRetryMisses = 16;

template <size_t kBytes>
struct IdCache {
  v8::Persistent<v8::String> str;
  IdText verdict;
  uint32_t hits;
  uint32_t misses;
  char text[kBytes];
};

IdCache<kTraceIdLength> traceIdCache;
IdCache<kSpanIdLength> spanIdCache;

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

void enterContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (profilerRegistry.count == 0) return;
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  v8::Local<v8::Value> traceArg = info[1];
  v8::Local<v8::Value> spanArg = info[2];
  // Reading a string runs no user code: with no profiler running, only ids
  // of other kinds still need their conversion.
  if (runningProfilers == nullptr && traceArg->IsString() && spanArg->IsString()) return;

  v8::Isolate* isolate = info.GetIsolate();
  char traceId[3 * kTraceIdLength];
  char spanId[3 * kSpanIdLength];
  // Both are converted before either is judged, as each may run user code.
  IdText trace = idText(isolate, traceArg, traceId, &traceIdCache);
  if (trace == IdText::kTerminated) return;
  IdText span = idText(isolate, spanArg, spanId, &spanIdCache);
  if (trace != IdText::kAccepted || span != IdText::kAccepted) return;
  // The conversions may have started or stopped profilers.
  if (runningProfilers == nullptr) return;

  uint32_t h = contextHash(context);
  int64_t now = monotonicNanos();
  bool hashed = false;
  uint64_t traceHash = 0;
  for (Profiler* p = runningProfilers; p != nullptr; p = p->nextRunning) {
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

void exitContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (runningProfilers == nullptr) return;
  v8::Local<v8::Value> context = info[0];
  if (!context->IsObject()) return;
  uint32_t h = contextHash(context);
  int64_t now = monotonicNanos();
  for (Profiler* p = runningProfilers; p != nullptr; p = p->nextRunning) {
    exitActivation(p, h, now);
  }
}

}  // namespace native_ext
