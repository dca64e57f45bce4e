#include "native_ext/profiling/report_binding.h"

#include <nan.h>
#include <node_buffer.h>

#include <cstdint>
#include <cstring>

#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/sample_selection.h"
#include "native_ext/profiling/text.h"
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

// A node's frame array: [scriptName, functionName, line, column], fresh.
v8::Local<v8::Array> newFrameArray(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
  v8::Local<v8::Value> values[4] = {
      nameOr(node->GetScriptResourceNameStr(), "unknown"),
      nameOr(node->GetFunctionNameStr(), "anonymous"),
      v8::Number::New(isolate, node->GetLineNumber()),
      v8::Number::New(isolate, node->GetColumnNumber()),
  };
  return v8::Array::New(isolate, values, 4);
}

// Per-report frame arrays by node id. Each node's array is built once and
// cloned for every sample that shows the node: a shallow copy of its own, so
// every sample still gets fresh arrays, at less cost than building them.
// Filled in the report's own handle scope so the handles outlive each
// record's scope. A failed growth only turns the cache off; the report comes
// out the same without it.
struct FrameCache {
  // Caps the cache at 128 MiB of handles and keeps the doubling below far
  // from overflow; larger ids simply go uncached.
  static constexpr uint32_t kMaxSize = 1u << 24;

  v8::Local<v8::Array>* frames = nullptr;
  bool* filled = nullptr;
  uint32_t size = 0;
  bool disabled = false;

  ~FrameCache() {
    systemRelease(frames);
    systemRelease(filled);
  }

  bool reserve(uint32_t id) {
    if (id < size) return true;
    if (disabled || id >= kMaxSize) return false;
    uint32_t grown = size == 0 ? 256 : size;
    while (grown <= id) grown *= 2;
    void* newFrames = systemReallocate(frames, sizeof(*frames) * grown);
    if (newFrames != nullptr) frames = static_cast<v8::Local<v8::Array>*>(newFrames);
    void* newFilled = newFrames != nullptr ? systemReallocate(filled, grown) : nullptr;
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
    new (&frames[id]) v8::Local<v8::Array>(newFrameArray(isolate, node));
    filled[id] = true;
  }

  v8::Local<v8::Array> frameArray(v8::Isolate* isolate, const v8::CpuProfileNode* node) const {
    uint32_t id = node->GetNodeId();
    if (id < size && filled[id]) return cloneObject(isolate, frames[id]).As<v8::Array>();
    return newFrameArray(isolate, node);
  }
};

// Reusable room for one stack: its nodes, gathered in one walk up the tree,
// then their frame arrays, so each stack array is made in one engine call.
struct StackBuffer {
  const v8::CpuProfileNode** nodes = nullptr;
  v8::Local<v8::Value>* frames = nullptr;
  uint32_t capacity = 0;

  ~StackBuffer() {
    systemRelease(nodes);
    systemRelease(frames);
  }

  bool reserve(uint32_t count) {
    if (count <= capacity) return true;
    uint32_t grown = capacity == 0 ? 64 : 2 * capacity;
    void* newNodes = systemReallocate(nodes, sizeof(*nodes) * grown);
    if (newNodes == nullptr) return false;
    nodes = static_cast<const v8::CpuProfileNode**>(newNodes);
    void* newFrames = systemReallocate(frames, sizeof(*frames) * grown);
    if (newFrames == nullptr) return false;
    frames = static_cast<v8::Local<v8::Value>*>(newFrames);
    capacity = grown;
    return true;
  }
};

// Puts the sampled node and its ancestors into the buffer, the root left out
// unless it is the sampled node, and fills the cache for them. Returns the
// depth, or 0 when the buffer cannot grow.
uint32_t gatherStack(v8::Isolate* isolate, const v8::CpuProfileNode* node, FrameCache* cache,
                     StackBuffer* buffer) {
  uint32_t depth = 0;
  for (const v8::CpuProfileNode* n = node; n != nullptr;) {
    const v8::CpuProfileNode* parent = n->GetParent();
    if (parent == nullptr && n != node) break;
    if (!buffer->reserve(depth + 1)) return 0;
    buffer->nodes[depth++] = n;
    cache->fill(isolate, n);
    n = parent;
  }
  return depth;
}

v8::Local<v8::Array> makeStackArray(v8::Isolate* isolate, const v8::CpuProfileNode* node,
                                    uint32_t depth, const FrameCache& cache, StackBuffer* buffer) {
  if (depth > 0) {
    for (uint32_t k = 0; k < depth; ++k) {
      buffer->frames[k] = cache.frameArray(isolate, buffer->nodes[k]);
    }
    return v8::Array::New(isolate, buffer->frames, depth);
  }
  // No room for the buffer: the same stack, element by element.
  v8::Local<v8::Array> stack = v8::Array::New(isolate);
  uint32_t k = 0;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  setOwn(context, stack, k++, cache.frameArray(isolate, node));
  for (const v8::CpuProfileNode* p = node->GetParent(); p != nullptr && p->GetParent() != nullptr;
       p = p->GetParent()) {
    setOwn(context, stack, k++, cache.frameArray(isolate, p));
  }
  return stack;
}

// Id buffers as views over shared backing stores, as Node's own pool for
// small buffers does: each view is a Buffer of its own with its own bytes,
// without a backing store, an allocation and a store for the collector to
// track for every id. Measured at 40 frames: a quarter fewer instructions per
// attributed sample than two Buffer::Copy.
struct IdPool {
  static constexpr size_t kBytes = 8192;

  v8::Local<v8::ArrayBuffer> store;
  uint8_t* data = nullptr;
  size_t used = kBytes;

  static void release(void* data, size_t, void*) { systemRelease(data); }

  // Room for n more bytes, or none (data null). Called in the report's own
  // handle scope, so that the store's handle outlives each record's scope.
  void reserve(v8::Isolate* isolate, size_t n) {
    if (data != nullptr && used + n <= kBytes) return;
    data = static_cast<uint8_t*>(systemAllocate(kBytes));
    used = 0;
    if (data == nullptr) return;
    store = v8::ArrayBuffer::New(isolate,
                                 v8::ArrayBuffer::NewBackingStore(data, kBytes, release, nullptr));
  }

  // A Buffer holding a copy of bytes[0..n); a copy of its own when the pool
  // has no room. Empty when the engine refuses.
  v8::MaybeLocal<v8::Object> view(v8::Isolate* isolate, const uint8_t* bytes, size_t n) {
    if (data == nullptr || used + n > kBytes) {
      return node::Buffer::Copy(isolate, reinterpret_cast<const char*>(bytes), n);
    }
    std::memcpy(data + used, bytes, n);
    // Node 20's Buffer::New gives a MaybeLocal<Uint8Array>, later ones an Object.
    v8::Local<v8::Object> buffer;
    bool made = node::Buffer::New(isolate, store, used, n).ToLocal(&buffer);
    used += n;
    return made ? v8::MaybeLocal<v8::Object>(buffer) : v8::MaybeLocal<v8::Object>();
  }
};

// The report's records in sample order. They are kept until the end and the
// "stacktraces" array is made from them in one engine call; without room for
// them, they go into the array one by one.
struct RecordList {
  v8::Local<v8::Value>* buffer = nullptr;
  v8::Local<v8::Array> array;
  uint32_t count = 0;

  ~RecordList() { systemRelease(buffer); }

  void add(v8::Local<v8::Context> context, v8::Local<v8::Value> record) {
    if (buffer != nullptr) {
      buffer[count++] = record;
    } else {
      setOwn(context, array, count++, record);
    }
  }
};

void setReportKeys(v8::Local<v8::Context> context, v8::Local<v8::Object> result,
                   v8::Local<v8::Array> stacktraces, int64_t wallStartNanos) {
  setOwn(context, result, Nan::New("stacktraces").ToLocalChecked(), stacktraces);
  setOwn(context, result, Nan::New("startTimeNanos").ToLocalChecked(),
         decimalString(wallStartNanos));
}

}  // namespace

void buildStackTraceReport(Profiler* p, const v8::CpuProfile* profile,
                           v8::Local<v8::Object> result) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int sampleCount = profile->GetSamplesCount();
  RecordList records;
  if (sampleCount > 0) {
    records.buffer = static_cast<v8::Local<v8::Value>*>(
        systemAllocate(sizeof(v8::Local<v8::Value>) * static_cast<size_t>(sampleCount)));
  }
  if (records.buffer == nullptr) {
    records.array = v8::Array::New(isolate);
    setReportKeys(context, result, records.array, p->wallStartNanos);
  }

  v8::Local<v8::String> timestampKey = Nan::New("timestamp").ToLocalChecked();
  v8::Local<v8::String> stacktraceKey = Nan::New("stacktrace").ToLocalChecked();
  v8::Local<v8::String> spanIdKey = Nan::New("spanId").ToLocalChecked();
  v8::Local<v8::String> traceIdKey = Nan::New("traceId").ToLocalChecked();

  FrameCache cache;
  StackBuffer stack;
  IdPool ids;
  auto timeOf = [profile](int32_t i) { return profile->GetSampleTimestamp(i) * 1000; };
  auto emit = [&](int32_t i, int64_t t, const Activation* a) {
    // Outside the record's scope: the cache's handles must outlive it.
    const v8::CpuProfileNode* node = profile->GetSample(i);
    uint32_t depth = gatherStack(isolate, node, &cache, &stack);
    if (a != nullptr) ids.reserve(isolate, (kSpanIdLength + kTraceIdLength) / 2);

    // Each record gets its own scope: a long profile would otherwise pile up
    // handles for every frame of every sample until the report returns.
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Array> stackArray = makeStackArray(isolate, node, depth, cache, &stack);
    v8::Local<v8::Object> record = Nan::New<v8::Object>();
    setOwn(context, record, timestampKey, decimalString(t + p->wallStartNanos - p->hrStartNanos));
    setOwn(context, record, stacktraceKey, stackArray);
    if (a != nullptr) {
      uint8_t spanBytes[kSpanIdLength / 2];
      uint8_t traceBytes[kTraceIdLength / 2];
      hexDecode(a->spanId, sizeof(spanBytes), spanBytes);
      hexDecode(a->traceId, sizeof(traceBytes), traceBytes);
      v8::Local<v8::Object> spanBuffer;
      if (ids.view(isolate, spanBytes, sizeof(spanBytes)).ToLocal(&spanBuffer)) {
        setOwn(context, record, spanIdKey, spanBuffer);
      }
      v8::Local<v8::Object> traceBuffer;
      if (ids.view(isolate, traceBytes, sizeof(traceBytes)).ToLocal(&traceBuffer)) {
        setOwn(context, record, traceIdKey, traceBuffer);
      }
    }
    records.add(context, scope.Escape(record));
  };
  selectSamples(p, sampleRulesOf(p, profile->GetStartTime() * 1000), sampleCount, timeOf, emit);

  if (records.buffer != nullptr) {
    setReportKeys(context, result, v8::Array::New(isolate, records.buffer, records.count),
                  p->wallStartNanos);
  }
}

}  // namespace native_ext
