#include "native_ext/profiling/report.h"

#include <nan.h>
#include <node_buffer.h>

#include <cstdint>

#include "native_ext/profiling/text.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

v8::Local<v8::String> decimalString(int64_t value) {
  char text[kDecimalBufferSize];
  size_t length = writeDecimal(value, text);
  return Nan::New(text, static_cast<int>(length)).ToLocalChecked();
}

v8::Local<v8::String> nameOr(const char* name, const char* fallback) {
  return Nan::New(name != nullptr && name[0] != '\0' ? name : fallback).ToLocalChecked();
}

// The four elements of a node's frame array. A node's samples share them
// within one report; the arrays themselves are fresh per sample.
struct FrameElements {
  v8::Local<v8::Value> values[4];
};

FrameElements frameElements(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  FrameElements e;
  e.values[0] = nameOr(node->GetScriptResourceNameStr(), "unknown");
  e.values[1] = nameOr(node->GetFunctionNameStr(), "anonymous");
  e.values[2] = v8::Number::New(isolate, node->GetLineNumber());
  e.values[3] = v8::Number::New(isolate, node->GetColumnNumber());
  return e;
}

// Per-report cache of frame elements by node id, filled in the report's own
// handle scope so the handles outlive each record's scope. A failed growth
// only turns the cache off; the report comes out the same without it.
struct FrameCache {
  FrameElements* entries = nullptr;
  bool* filled = nullptr;
  uint32_t size = 0;
  bool disabled = false;

  ~FrameCache() {
    systemRelease(entries);
    systemRelease(filled);
  }

  bool reserve(uint32_t id) {
    if (id < size) return true;
    if (disabled) return false;
    uint32_t grown = size == 0 ? 256 : size;
    while (grown <= id) grown *= 2;
    void* newEntries = systemReallocate(entries, sizeof(FrameElements) * grown);
    if (newEntries != nullptr) entries = static_cast<FrameElements*>(newEntries);
    void* newFilled = newEntries != nullptr ? systemReallocate(filled, grown) : nullptr;
    if (newFilled == nullptr) {
      disabled = true;
      return false;
    }
    filled = static_cast<bool*>(newFilled);
    for (uint32_t i = size; i < grown; ++i) filled[i] = false;
    size = grown;
    return true;
  }

  void fill(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
    uint32_t id = node->GetNodeId();
    if (!reserve(id) || filled[id]) return;
    // Raw storage: Local is a plain handle without a destructor.
    new (&entries[id]) FrameElements(frameElements(isolate, node));
    filled[id] = true;
  }
};

// Reusable room for one stack's frame arrays, so each stack array is made in
// one engine call.
struct FrameBuffer {
  v8::Local<v8::Value>* frames = nullptr;
  uint32_t capacity = 0;

  ~FrameBuffer() { systemRelease(frames); }

  bool reserve(uint32_t count) {
    if (count <= capacity) return true;
    uint32_t grown = capacity == 0 ? 64 : capacity;
    while (grown < count) grown *= 2;
    void* memory = systemReallocate(frames, sizeof(v8::Local<v8::Value>) * grown);
    if (memory == nullptr) return false;
    frames = static_cast<v8::Local<v8::Value>*>(memory);
    capacity = grown;
    return true;
  }
};

// A node's frame array: [scriptName, functionName, line, column], fresh.
v8::Local<v8::Array> makeFrameArray(v8::Isolate* isolate, const v8::CpuProfileNode* node,
                                    const FrameCache& cache) {
  uint32_t id = node->GetNodeId();
  if (id < cache.size && cache.filled[id]) {
    return v8::Array::New(isolate, const_cast<v8::Local<v8::Value>*>(cache.entries[id].values), 4);
  }
  FrameElements e = frameElements(isolate, node);
  return v8::Array::New(isolate, e.values, 4);
}

// The sampled node, then its ancestors; the root is left out unless sampled.
v8::Local<v8::Array> makeStackArray(v8::Isolate* isolate, const v8::CpuProfileNode* node,
                                    const FrameCache& cache, FrameBuffer* buffer) {
  uint32_t depth = 1;
  for (const v8::CpuProfileNode* p = node->GetParent(); p != nullptr && p->GetParent() != nullptr;
       p = p->GetParent()) {
    ++depth;
  }
  if (buffer->reserve(depth)) {
    uint32_t k = 0;
    buffer->frames[k++] = makeFrameArray(isolate, node, cache);
    for (const v8::CpuProfileNode* p = node->GetParent();
         p != nullptr && p->GetParent() != nullptr; p = p->GetParent()) {
      buffer->frames[k++] = makeFrameArray(isolate, p, cache);
    }
    return v8::Array::New(isolate, buffer->frames, depth);
  }
  v8::Local<v8::Array> stack = v8::Array::New(isolate, static_cast<int>(depth));
  uint32_t k = 0;
  Nan::Set(stack, k++, makeFrameArray(isolate, node, cache));
  for (const v8::CpuProfileNode* p = node->GetParent(); p != nullptr && p->GetParent() != nullptr;
       p = p->GetParent()) {
    Nan::Set(stack, k++, makeFrameArray(isolate, p, cache));
  }
  return stack;
}

}  // namespace

void buildStackTraceReport(Profiler* p, const v8::CpuProfile* profile,
                           v8::Local<v8::Object> result) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Array> stacktraces = v8::Array::New(isolate);
  Nan::Set(result, Nan::New("stacktraces").ToLocalChecked(), stacktraces);
  Nan::Set(result, Nan::New("startTimeNanos").ToLocalChecked(), decimalString(p->wallStartNanos));

  v8::Local<v8::String> timestampKey = Nan::New("timestamp").ToLocalChecked();
  v8::Local<v8::String> stacktraceKey = Nan::New("stacktrace").ToLocalChecked();
  v8::Local<v8::String> spanIdKey = Nan::New("spanId").ToLocalChecked();
  v8::Local<v8::String> traceIdKey = Nan::New("traceId").ToLocalChecked();

  FrameCache cache;
  FrameBuffer frames;
  int64_t lowerBound = profile->GetStartTime() * 1000;
  int64_t earliestKept = p->hrStartNanos + p->maxSampleCutoffDelayNanos;
  uint32_t recordCount = 0;
  int sampleCount = profile->GetSamplesCount();
  for (int i = 0; i < sampleCount; ++i) {
    int64_t t = profile->GetSampleTimestamp(i) * 1000;
    if (t < earliestKept && t < p->sampleCutoffNanos) continue;
    if (t < lowerBound) continue;
    const Activation* a = findActivation(p, t);
    if (p->onlyFilteredStacktraces && a == nullptr) continue;
    // One emitted sample per interval, counted from the profile's start.
    lowerBound += p->samplingIntervalNanos;

    const v8::CpuProfileNode* node = profile->GetSample(i);
    for (const v8::CpuProfileNode* n = node; n != nullptr && (n == node || n->GetParent() != nullptr);
         n = n->GetParent()) {
      cache.fill(isolate, n);
    }

    // Each record gets its own scope: a long profile would otherwise pile up
    // handles for every frame of every sample until the report returns.
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Array> stack = makeStackArray(isolate, node, cache, &frames);
    v8::Local<v8::Object> record = Nan::New<v8::Object>();
    Nan::Set(record, timestampKey, decimalString(t + p->wallStartNanos - p->hrStartNanos));
    Nan::Set(record, stacktraceKey, stack);
    if (a != nullptr) {
      uint8_t spanBytes[kSpanIdLength / 2];
      uint8_t traceBytes[kTraceIdLength / 2];
      hexDecode(a->spanId, sizeof(spanBytes), spanBytes);
      hexDecode(a->traceId, sizeof(traceBytes), traceBytes);
      v8::Local<v8::Object> spanBuffer;
      if (node::Buffer::Copy(isolate, reinterpret_cast<char*>(spanBytes), sizeof(spanBytes))
              .ToLocal(&spanBuffer)) {
        Nan::Set(record, spanIdKey, spanBuffer);
      }
      v8::Local<v8::Object> traceBuffer;
      if (node::Buffer::Copy(isolate, reinterpret_cast<char*>(traceBytes), sizeof(traceBytes))
              .ToLocal(&traceBuffer)) {
        Nan::Set(record, traceIdKey, traceBuffer);
      }
    }
    Nan::Set(stacktraces, recordCount++, scope.Escape(record));
  }
}

}  // namespace native_ext
