#include "native_ext/profiling/report_binding.h"

#include <nan.h>
#include <node_buffer.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/report_budget.h"
#include "native_ext/profiling/sample_selection.h"
#include "native_ext/profiling/text.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

v8::Local<v8::String> decimalString(int64_t value) {
  char text[kDecimalBufferSize];
  size_t length = writeDecimal(value, text);
  // ASCII digits: one-byte text needs no UTF-8 decoding.
  return v8::String::NewFromOneByte(v8::Isolate::GetCurrent(),
                                    reinterpret_cast<const uint8_t*>(text),
                                    v8::NewStringType::kNormal, static_cast<int>(length))
      .ToLocalChecked();
}

v8::Local<v8::String> nameOr(const char* name, const char* fallback) {
  return Nan::New(name != nullptr && name[0] != '\0' ? name : fallback).ToLocalChecked();
}

size_t nameBytesOf(const v8::CpuProfileNode* node) {
  const char* script = node->GetScriptResourceNameStr();
  const char* function = node->GetFunctionNameStr();
  return (script != nullptr ? std::strlen(script) : 0) +
         (function != nullptr ? std::strlen(function) : 0);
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

  // Heap bytes that the node's frames take beyond kFrameBytes each: its first
  // frame array and names once, or fresh names in every frame when the node
  // cannot be cached.
  int64_t fill(v8::Isolate* isolate, const v8::CpuProfileNode* node) {
    uint32_t id = node->GetNodeId();
    bool cached = reserve(id);
    if (cached && filled[id]) return 0;
    size_t nameBytes = nameBytesOf(node);
    if (!cached) return cachedFrameBytes(nameBytes) - kFrameBytes;
    // Raw storage: Local is a plain handle without a destructor.
    new (&frames[id]) v8::Local<v8::Array>(newFrameArray(isolate, node));
    filled[id] = true;
    return cachedFrameBytes(nameBytes);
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

// Puts the sampled node and its ancestors into the buffer while it can grow,
// the root left out unless it is the sampled node, and fills the cache for
// them. Returns the depth, and sets *extraBytes to the heap bytes of the
// frames beyond kFrameBytes each.
uint32_t gatherStack(v8::Isolate* isolate, const v8::CpuProfileNode* node, FrameCache* cache,
                     StackBuffer* buffer, int64_t* extraBytes) {
  uint32_t depth = 0;
  int64_t extra = 0;
  bool buffered = true;
  for (const v8::CpuProfileNode* n = node; n != nullptr;) {
    const v8::CpuProfileNode* parent = n->GetParent();
    if (parent == nullptr && n != node) break;
    // Once the buffer cannot grow, the depth is counted on: makeStackArray
    // then sees that it exceeds the buffer.
    buffered = buffered && buffer->reserve(depth + 1);
    if (buffered) buffer->nodes[depth] = n;
    ++depth;
    extra += cache->fill(isolate, n);
    n = parent;
  }
  *extraBytes = extra;
  return depth;
}

v8::Local<v8::Array> makeStackArray(v8::Isolate* isolate, const v8::CpuProfileNode* node,
                                    uint32_t depth, const FrameCache& cache, StackBuffer* buffer) {
  if (depth <= buffer->capacity) {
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

// One record's id bytes: the store of that record's two id Buffers, and of
// nothing else, so no other record's ids can be reached, written or detached
// through them. (A store for each id would cost a sixth more per sample at
// 10 frames, callgrind with the collections it sets off.)
struct IdBytes {
  uint8_t span[kSpanIdLength / 2];
  uint8_t trace[kTraceIdLength / 2];
};

// The id bytes of a run of records in one allocation, which goes with the
// last of their stores. A store is released on the engine's threads, and may
// have been transferred to another one: hence the atomic count. The report
// holds one count while it fills the slab.
struct IdSlab {
  static constexpr uint32_t kRecords = 64;
  std::atomic<uint32_t> holds;
  uint32_t used;
  IdBytes records[kRecords];
};

void releaseIdSlab(IdSlab* slab) {
  if (slab->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~IdSlab();
    systemRelease(slab);
  }
}

void releaseIdStore(void*, size_t, void* slab) { releaseIdSlab(static_cast<IdSlab*>(slab)); }

// Makes the span and trace id Buffers of one record at a time.
struct IdBuffers {
  IdSlab* slab = nullptr;
  // Buffer.prototype, from a Buffer that Node made, in the report's own
  // handle scope: a Buffer is a Uint8Array with this prototype, and Node's
  // Buffer::New spends 300 instructions per record more to find it again for
  // each. Empty if Node made none; its Buffer::New then makes every one.
  v8::Local<v8::Value> prototype;

  explicit IdBuffers(v8::Isolate* isolate) {
    v8::Local<v8::Object> buffer;
    if (node::Buffer::New(isolate, 0).ToLocal(&buffer)) {
#if V8_MAJOR_VERSION >= 13
      prototype = buffer->GetPrototypeV2();
#else
      prototype = buffer->GetPrototype();
#endif
    }
  }

  IdBuffers(const IdBuffers&) = delete;
  IdBuffers& operator=(const IdBuffers&) = delete;

  ~IdBuffers() {
    if (slab != nullptr) releaseIdSlab(slab);
  }

  // False when memory runs out.
  bool make(v8::Isolate* isolate, const Activation& a, v8::Local<v8::Object>* span,
            v8::Local<v8::Object>* trace) {
    if (slab == nullptr || slab->used == IdSlab::kRecords) {
      if (slab != nullptr) releaseIdSlab(slab);
      void* memory = systemAllocate(sizeof(IdSlab));
      slab = memory != nullptr ? new (memory) IdSlab{} : nullptr;
      if (slab == nullptr) return false;
      slab->holds.store(1, std::memory_order_relaxed);
    }
    IdBytes* ids = &slab->records[slab->used++];
    hexDecode(a.spanId, sizeof(ids->span), ids->span);
    hexDecode(a.traceId, sizeof(ids->trace), ids->trace);
    slab->holds.fetch_add(1, std::memory_order_relaxed);
    v8::Local<v8::ArrayBuffer> store = v8::ArrayBuffer::New(
        isolate, v8::ArrayBuffer::NewBackingStore(ids, sizeof(IdBytes), releaseIdStore, slab));
    return view(isolate, store, offsetof(IdBytes, span), sizeof(ids->span)).ToLocal(span) &&
           view(isolate, store, offsetof(IdBytes, trace), sizeof(ids->trace)).ToLocal(trace);
  }

  v8::MaybeLocal<v8::Object> view(v8::Isolate* isolate, v8::Local<v8::ArrayBuffer> store,
                                  size_t offset, size_t length) {
    v8::Local<v8::Object> buffer;
    if (prototype.IsEmpty()) {
      // Node 20's Buffer::New gives a MaybeLocal<Uint8Array>, later ones an Object.
      if (!node::Buffer::New(isolate, store, offset, length).ToLocal(&buffer)) {
        return v8::MaybeLocal<v8::Object>();
      }
      return buffer;
    }
    buffer = v8::Uint8Array::New(store, offset, length);
    v8::Local<v8::Context> context = isolate->GetCurrentContext();
#if V8_MAJOR_VERSION >= 13
    bool set = buffer->SetPrototypeV2(context, prototype).FromMaybe(false);
#else
    bool set = buffer->SetPrototype(context, prototype).FromMaybe(false);
#endif
    return set ? v8::MaybeLocal<v8::Object>(buffer) : v8::MaybeLocal<v8::Object>();
  }
};

// Empty records of the two shapes, with every key in its place. Up to V8 12
// a record is a shallow copy of one, whose values are then replaced: about
// 2,000 instructions fewer per record than adding the keys to a new object
// (callgrind, Node 20 and 22), and the same object. From V8 13 on, adding
// the keys costs 500 to 700 fewer than replacing the values (Node 24, 26).
constexpr bool kCopyRecordShapes = V8_MAJOR_VERSION < 13;

struct RecordShapes {
  v8::Local<v8::Object> plain;       // "timestamp", "stacktrace"
  v8::Local<v8::Object> attributed;  // then "spanId", "traceId"
};

RecordShapes makeRecordShapes(v8::Isolate* isolate, v8::Local<v8::Context> context,
                              const v8::Local<v8::String> (&keys)[4]) {
  RecordShapes shapes;
  shapes.plain = v8::Object::New(isolate);
  setOwn(context, shapes.plain, keys[0], v8::Undefined(isolate));
  setOwn(context, shapes.plain, keys[1], v8::Undefined(isolate));
  shapes.attributed = cloneObject(isolate, shapes.plain);
  setOwn(context, shapes.attributed, keys[2], v8::Undefined(isolate));
  setOwn(context, shapes.attributed, keys[3], v8::Undefined(isolate));
  return shapes;
}

// The part of the heap limit that the young generation may take: three
// semi-spaces of the engine's default size, which its statistics do not
// report (16 MiB up to V8 12, 64 MiB in V8 13, 32 MiB in V8 14; measured
// through the limits of Node 20 to 26). Later engines are taken at the largest.
constexpr uint64_t kSemiSpaceMiB = V8_MAJOR_VERSION <= 12 ? 16 : V8_MAJOR_VERSION == 14 ? 32 : 64;
constexpr uint64_t kYoungGenerationBytes = 3 * (kSemiSpaceMiB << 20);

// While a report is built: the engine calls this when its heap is nearly
// full. The report then stops, and the limit is raised just enough to let it
// finish; it is put back once the report is done.
struct HeapLimitWatch {
  v8::Isolate* isolate;
  size_t limitBefore = 0;
  bool reached = false;

  static size_t onNearHeapLimit(void* data, size_t currentLimit, size_t) {
    auto* watch = static_cast<HeapLimitWatch*>(data);
    if (!watch->reached) watch->limitBefore = currentLimit;
    watch->reached = true;
    return currentLimit + std::max<size_t>(currentLimit / 8, size_t{16} << 20);
  }

  explicit HeapLimitWatch(v8::Isolate* i) : isolate(i) {
    isolate->AddNearHeapLimitCallback(onNearHeapLimit, this);
  }

  ~HeapLimitWatch() {
    isolate->RemoveNearHeapLimitCallback(onNearHeapLimit, reached ? limitBefore : 0);
  }

  HeapLimitWatch(const HeapLimitWatch&) = delete;
  HeapLimitWatch& operator=(const HeapLimitWatch&) = delete;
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

  // Keeps the first kept records only.
  void truncate(v8::Local<v8::Context> context, uint32_t kept) {
    if (kept >= count) return;
    count = kept;
    if (buffer == nullptr) {
      array->Set(context, Nan::New("length").ToLocalChecked(), Nan::New(kept)).FromMaybe(false);
    }
  }
};

void setReportKeys(v8::Local<v8::Context> context, v8::Local<v8::Object> result,
                   v8::Local<v8::Array> stacktraces, int64_t wallStartNanos) {
  setOwn(context, result, Nan::New("stacktraces").ToLocalChecked(), stacktraces);
  setOwn(context, result, Nan::New("startTimeNanos").ToLocalChecked(),
         decimalString(wallStartNanos));
}

int64_t fillReport(Profiler* p, const v8::CpuProfile* profile, v8::Local<v8::Object> result,
                   const HeapLimitWatch& watch, ReportSpend* spent) {
  v8::Isolate* isolate = watch.isolate;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  ReportBudget budget =
      reportBudgetOf(heap.heap_size_limit(), kYoungGenerationBytes, heap.used_heap_size());
  const ReportBudget initial = budget;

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

  // Internalized, as property keys are kept: otherwise the engine looks each
  // one up in its string table again for every record.
  const v8::Local<v8::String> keys[4] = {
      v8::String::NewFromUtf8Literal(isolate, "timestamp", v8::NewStringType::kInternalized),
      v8::String::NewFromUtf8Literal(isolate, "stacktrace", v8::NewStringType::kInternalized),
      v8::String::NewFromUtf8Literal(isolate, "spanId", v8::NewStringType::kInternalized),
      v8::String::NewFromUtf8Literal(isolate, "traceId", v8::NewStringType::kInternalized),
  };
  RecordShapes shapes;
  if (kCopyRecordShapes) shapes = makeRecordShapes(isolate, context, keys);

  FrameCache cache;
  StackBuffer stack;
  IdBuffers ids(isolate);
  auto timeOf = [profile](int32_t i) { return engineNanos(profile->GetSampleTimestamp(i)); };
  auto keep = [&](int32_t i, int64_t t, const Activation* a) {
    if (watch.reached) return false;
    // Outside the record's scope: the cache's handles must outlive it.
    const v8::CpuProfileNode* node = profile->GetSample(i);
    int64_t frameBytes = 0;
    uint32_t depth = gatherStack(isolate, node, &cache, &stack, &frameBytes);
    if (!spend(&budget, recordBytes(depth, a != nullptr) + frameBytes)) return false;

    // Each record gets its own scope: a long profile would otherwise pile up
    // handles for every frame of every sample until the report returns.
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Array> stackArray = makeStackArray(isolate, node, depth, cache, &stack);
    v8::Local<v8::Object> spanBuffer;
    v8::Local<v8::Object> traceBuffer;
    bool attributed = a != nullptr && ids.make(isolate, *a, &spanBuffer, &traceBuffer);
    v8::Local<v8::Object> record =
        kCopyRecordShapes ? cloneObject(isolate, attributed ? shapes.attributed : shapes.plain)
                          : v8::Object::New(isolate);
    setOwn(context, record, keys[0],
           decimalString(wallClockAt(t, p->wallStartNanos, p->hrStartNanos)));
    setOwn(context, record, keys[1], stackArray);
    if (attributed) {
      setOwn(context, record, keys[2], spanBuffer);
      setOwn(context, record, keys[3], traceBuffer);
    }
    records.add(context, scope.Escape(record));
    return true;
  };
  int64_t leftOut = selectSamples(p, sampleRulesOf(p, engineNanos(profile->GetStartTime())),
                                  sampleCount, timeOf, keep);
  spent->bytes = initial.bytesLeft - budget.bytesLeft;
  spent->records = records.count;
  spent->large = spentMuch(initial, budget);
  if (watch.reached) {
    uint32_t made = records.count;
    records.truncate(context, recordsKeptNearHeapLimit(made));
    leftOut += made - records.count;
  }

  if (records.buffer != nullptr) {
    setReportKeys(context, result, v8::Array::New(isolate, records.buffer, records.count),
                  p->wallStartNanos);
  }
  return leftOut;
}

}  // namespace

namespace {

// What the young generation holds room for now: it only grows toward its
// configured size, which the engine does not report.
uint64_t youngGenerationBytesNow(v8::Isolate* isolate) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < isolate->NumberOfHeapSpaces(); ++i) {
    v8::HeapSpaceStatistics space;
    if (!isolate->GetHeapSpaceStatistics(&space, i)) continue;
    if (std::strcmp(space.space_name(), "new_space") == 0 ||
        std::strcmp(space.space_name(), "new_large_object_space") == 0) {
      bytes += space.space_size();
    }
  }
  return bytes;
}

// After the engine warned, and while its limit is still raised: the report is
// halved until, after a full collection, it takes at most the share of the
// old generation's free room (under the limit in the warning) that a report
// may take. Otherwise a report that the host keeps could fill the old
// generation once the limit is put back.
int64_t shrinkNearHeapLimit(const HeapLimitWatch& watch, const ReportSpend& spend,
                            v8::Local<v8::Object> result) {
  v8::Isolate* isolate = watch.isolate;
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> value;
  if (!result->Get(context, Nan::New("stacktraces").ToLocalChecked()).ToLocal(&value) ||
      !value->IsArray()) {
    return 0;
  }
  v8::Local<v8::Array> stacktraces = value.As<v8::Array>();
  uint32_t kept = stacktraces->Length();
  uint32_t removed = 0;
  v8::HeapStatistics heap;
  isolate->GetHeapStatistics(&heap);
  uint64_t allowed =
      usedHeapAllowedAfterReport(heap.used_heap_size(), spend, kept, watch.limitBefore);
  while (kept > 0 && heap.used_heap_size() > allowed) {
    uint32_t next = recordsKeptNearHeapLimit(kept);
    removed += kept - next;
    kept = next;
    if (stacktraces->Set(context, Nan::New("length").ToLocalChecked(), Nan::New(kept))
            .IsNothing()) {
      break;
    }
    isolate->LowMemoryNotification();
    isolate->GetHeapStatistics(&heap);
  }
  return removed;
}

}  // namespace

int64_t buildStackTraceReport(Profiler* p, const v8::CpuProfile* profile,
                              v8::Local<v8::Object> result) {
  HeapLimitWatch watch(v8::Isolate::GetCurrent());
  int64_t leftOut;
  ReportSpend spend;
  {
    v8::HandleScope scope(watch.isolate);
    leftOut = fillReport(p, profile, result, watch, &spend);
  }
  // A large report that may still sit in the young generation (which can be
  // set far larger than the old one) is promoted here, under the watch,
  // rather than in the host's next collection after the watch is gone.
  if (watch.reached || mayStillBeYoung(spend, youngGenerationBytesNow(watch.isolate))) {
    watch.isolate->LowMemoryNotification();
  }
  if (watch.reached) leftOut += shrinkNearHeapLimit(watch, spend, result);
  return leftOut;
}

}  // namespace native_ext
