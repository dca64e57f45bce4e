#include "native_ext/profiling/context.h"

#include "native_ext/engine_util.h"
#include "native_ext/profiling/context_activations.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/trace_id.h"

namespace native_ext {
namespace {

// The id text of value as Utf8Value would give it, into a stack buffer of
// 3 * maxBytes bytes. False when it is longer than maxBytes or when its
// conversion to a string throws (swallowed: these calls throw nothing).
bool idText(v8::Isolate* isolate, v8::Local<v8::Value> value, char* out, size_t maxBytes,
            size_t* length) {
  v8::Local<v8::String> str;
  if (value->IsString()) {
    str = value.As<v8::String>();
  } else {
    Nan::TryCatch tryCatch;
    if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&str) || tryCatch.HasCaught()) {
      return false;
    }
  }
  return writeUtf8Bounded(isolate, str, out, maxBytes, length);
}

bool isAllZeros(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '0') return false;
  }
  return true;
}

// Identity hash of a context object. Other values have none: the calls then
// do nothing rather than share a made-up key with some other context.
bool contextHash(v8::Local<v8::Value> context, uint32_t* h) {
  if (!context->IsObject()) return false;
  *h = static_cast<uint32_t>(context.As<v8::Object>()->GetIdentityHash());
  return true;
}

}  // namespace

NAN_METHOD(enterContext) {
  if (profilerRegistry.count == 0) return;
  uint32_t h;
  if (!contextHash(info[0], &h)) return;
  v8::Isolate* isolate = info.GetIsolate();
  char traceId[3 * kTraceIdLength];
  char spanId[3 * kSpanIdLength];
  size_t traceLength = 0;
  size_t spanLength = 0;
  // Both are converted before either is judged, as each may run user code.
  bool traceOk = idText(isolate, info[1], traceId, kTraceIdLength, &traceLength);
  bool spanOk = idText(isolate, info[2], spanId, kSpanIdLength, &spanLength);
  if (!traceOk || traceLength != kTraceIdLength || isAllZeros(traceId, traceLength)) return;
  if (!spanOk || spanLength != kSpanIdLength || isAllZeros(spanId, spanLength)) return;

  int64_t now = monotonicNanos();
  bool hashed = false;
  uint64_t traceHash = 0;
  for (size_t i = 0; i < profilerRegistry.count; ++i) {
    Profiler* p = profilerRegistry.entries[i];
    if (!p->running) continue;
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

NAN_METHOD(exitContext) {
  if (profilerRegistry.count == 0) return;
  uint32_t h;
  if (!contextHash(info[0], &h)) return;
  int64_t now = monotonicNanos();
  for (size_t i = 0; i < profilerRegistry.count; ++i) {
    exitActivation(profilerRegistry.entries[i], h, now);
  }
}

}  // namespace native_ext
