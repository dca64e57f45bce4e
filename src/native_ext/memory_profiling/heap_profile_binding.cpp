#include "native_ext/memory_profiling/heap_profile_binding.h"

#include <nan.h>
#include <uv.h>
#include <v8-profiler.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "native_ext/isolate_state_binding.h"
#include "native_ext/js_values_binding.h"
#include "native_ext/memory_profiling/heap_run_watch.h"
#include "native_ext/memory_profiling/heap_sample_bytes.h"
#include "native_ext/memory_profiling/heap_tree_stack.h"
#include "native_ext/memory_profiling/sample_kind_map.h"
#include "native_ext/memory_profiling/sample_watermark.h"
#include "native_ext/memory_profiling/tree_node_map.h"
#include "native_ext/util/clock.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using AllocationNode = v8::AllocationProfile::Node;

constexpr int64_t kDefaultSampleIntervalBytes = 131072;
constexpr int32_t kDefaultMaxStackDepth = 256;
constexpr size_t kMaxSampleKinds = size_t{1} << 16;

// Reads a number option: a throwing getter or Proxy trap, a missing key or a
// value that is not a number all give false. Nothing when the read was
// terminated: the caller returns at once.
v8::Maybe<bool> readNumberOption(v8::Local<v8::Object> options, const char* key,
                                 v8::Local<v8::Value>* out) {
  v8::Local<v8::Value> value;
  bool read;
  if (!readProperty(options, key, &value).To(&read)) return v8::Nothing<bool>();
  if (!read || !value->IsNumber()) return v8::Just(false);
  *out = value;
  return v8::Just(true);
}

v8::Local<v8::String> internalized(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
}

// Result objects are clones of a parsed literal: parsing gives exactly as
// many in-object fields as keys, in key order, and cloning skips the map
// transitions of adding each key. Null fields take numbers and strings alike,
// so all clones keep one map. A large profile allocates one object per
// sample, and at small intervals the sampler samples those too: size counts.
v8::MaybeLocal<v8::Object> parseShape(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                      const char* json) {
  v8::Local<v8::String> text;
  v8::Local<v8::Value> parsed;
  if (!v8::String::NewFromUtf8(isolate, json).ToLocal(&text) ||
      !v8::JSON::Parse(context, text).ToLocal(&parsed) || !parsed->IsObject()) {
    return {};
  }
  return parsed.As<v8::Object>();
}

struct NodeShape {
  v8::Local<v8::Object> boilerplate;
  v8::Local<v8::String> name;
  v8::Local<v8::String> scriptName;
  v8::Local<v8::String> lineNumber;
  v8::Local<v8::String> parentId;
};

struct SampleShape {
  v8::Local<v8::Object> boilerplate;
  v8::Local<v8::String> nodeId;
  v8::Local<v8::String> size;
  v8::Local<v8::String> count;
};

v8::Local<v8::String> stringOrEmpty(v8::Isolate* isolate, v8::Local<v8::String> text) {
  return text.IsEmpty() ? v8::String::Empty(isolate) : text;
}

v8::MaybeLocal<v8::Object> makeTreeNodeObject(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                              const NodeShape& shape, const AllocationNode* node,
                                              uint32_t parentId) {
  v8::Local<v8::Object> object = cloneObject(isolate, shape.boilerplate);
  if (!setOwn(context, object, shape.name, stringOrEmpty(isolate, node->name)) ||
      !setOwn(context, object, shape.scriptName, stringOrEmpty(isolate, node->script_name)) ||
      !setOwn(context, object, shape.lineNumber, v8::Integer::New(isolate, node->line_number)) ||
      !setOwn(context, object, shape.parentId, v8::Integer::NewFromUnsigned(isolate, parentId))) {
    return {};
  }
  return object;
}

v8::MaybeLocal<v8::Object> makeSampleObject(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                            const SampleShape& shape,
                                            const v8::AllocationProfile::Sample& sample) {
  v8::Local<v8::Object> object = cloneObject(isolate, shape.boilerplate);
  if (!setOwn(context, object, shape.nodeId,
              v8::Integer::NewFromUnsigned(isolate, sample.node_id)) ||
      !setOwn(context, object, shape.size,
              v8::Number::New(isolate, heapSampleBytes(sample.size, sample.count))) ||
      !setOwn(context, object, shape.count, v8::Integer::NewFromUnsigned(isolate, sample.count))) {
    return {};
  }
  return object;
}

uint32_t nameHash(v8::Local<v8::String> name) {
  return name.IsEmpty() ? 0 : static_cast<uint32_t>(name->GetIdentityHash());
}

// Notes the node in the list of this collect's tree; false when the list
// cannot grow.
bool noteTreeNode(TreeNodeList* list, size_t* count, const AllocationNode* node,
                  uint32_t parentId) {
  if (!list->reserve(*count + 1)) return false;
  list->items[(*count)++] = {
      node->node_id,
      treeNodeFingerprint(parentId, node->script_id, node->start_position, nameHash(node->name))};
  return true;
}

// Depth-first over an explicit stack, so tree depth costs no call depth.
// Every node, the root included, is also noted in list.
bool fillTreeMap(v8::Isolate* isolate, v8::Local<v8::Context> context,
                 v8::Local<v8::Object> treeMap, AllocationNode* root,
                 HeapTreeStack<AllocationNode>& heapTreeStack, TreeNodeList* list, size_t* listed) {
  NodeShape shape = {{},
                     internalized(isolate, "name"),
                     internalized(isolate, "scriptName"),
                     internalized(isolate, "lineNumber"),
                     internalized(isolate, "parentId")};
  if (!parseShape(isolate, context,
                  "{\"name\":null,\"scriptName\":null,\"lineNumber\":null,\"parentId\":null}")
           .ToLocal(&shape.boilerplate)) {
    return false;
  }
  heapTreeStack.clear();
  *listed = 0;
  if (!noteTreeNode(list, listed, root, 0)) return false;
  for (AllocationNode* child : root->children) {
    if (!heapTreeStack.push(child, root->node_id)) return false;
  }
  while (!heapTreeStack.empty()) {
    HeapTreeEntry<AllocationNode> entry = heapTreeStack.pop();
    v8::Local<v8::Object> object;
    if (!noteTreeNode(list, listed, entry.node, entry.parentId) ||
        !makeTreeNodeObject(isolate, context, shape, entry.node, entry.parentId).ToLocal(&object) ||
        !setOwn(context, treeMap, entry.node->node_id, object)) {
      return false;
    }
    for (AllocationNode* child : entry.node->children) {
      if (!heapTreeStack.push(child, entry.node->node_id)) return false;
    }
  }
  return true;
}

// Engines that can fill an array from a callback build it in one step;
// older ones build it from a list of the elements.
template <typename Array>
concept BuildsArrayFromCallback = requires(v8::Local<v8::Context> context,
                                           std::function<v8::MaybeLocal<v8::Value>()> next) {
  Array::New(context, size_t{0}, next);
};

template <typename Array, typename Next>
v8::MaybeLocal<Array> newArrayOf(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                 uint32_t length, Next next) {
  if constexpr (BuildsArrayFromCallback<Array>) {
    return Array::New(context, length, next);
  } else {
    // These engines predate direct handles, so handles may sit in C++ memory.
    static_assert(std::is_trivially_copyable_v<v8::Local<v8::Value>>);
    auto* elements =
        static_cast<v8::Local<v8::Value>*>(systemAllocate(sizeof(v8::Local<v8::Value>) * length));
    if (elements == nullptr) return {};
    v8::MaybeLocal<Array> array;
    uint32_t filled = 0;
    while (filled < length && next().ToLocal(&elements[filled])) ++filled;
    if (filled == length) array = Array::New(isolate, elements, length);
    systemRelease(elements);
    return array;
  }
}

// Handles that a collect keeps in a list of its own, which the engine sees
// where handles can live outside handle scopes.
#if V8_MAJOR_VERSION >= 12
using ObjectList = v8::LocalVector<v8::Object>;
#else
struct ObjectList : std::vector<v8::Local<v8::Object>> {
  explicit ObjectList(v8::Isolate*) {}
};
#endif

// Lists the samples whose id is above listAbove (all of them when listAll),
// in profile order; fresh is their number.
v8::MaybeLocal<v8::Array> makeNewSamples(
    v8::Isolate* isolate, v8::Local<v8::Context> context,
    const std::vector<v8::AllocationProfile::Sample>& profileSamples, bool listAll,
    uint64_t listAbove, size_t fresh) {
  if (fresh == 0) return v8::Array::New(isolate, 0);
  if (fresh > UINT32_MAX) return {};
  SampleShape shape = {{},
                       internalized(isolate, "nodeId"),
                       internalized(isolate, "size"),
                       internalized(isolate, "count")};
  if (!parseShape(isolate, context, "{\"nodeId\":null,\"size\":null,\"count\":null}")
           .ToLocal(&shape.boilerplate)) {
    return {};
  }
  // Copies share the first object's map and values, so they are the objects
  // that setting the properties would give, at a fraction of the cost.
  // Kinds past the first kMaxSampleKinds are built whole, which bounds the
  // list of first objects.
  SampleKindMap kinds;
  ObjectList firstOfKind(isolate);
  size_t next = 0;
  return newArrayOf<v8::Array>(
      isolate, context, static_cast<uint32_t>(fresh), [&]() -> v8::MaybeLocal<v8::Value> {
        while (next < profileSamples.size() && !listAll &&
               profileSamples[next].sample_id <= listAbove) {
          ++next;
        }
        if (next == profileSamples.size()) return {};
        const v8::AllocationProfile::Sample& sample = profileSamples[next++];
        uint64_t key = 0;
        // The object's size fixes the count (one interval per profile), so
        // it keys the kind; the bytes alone would not: 16 x 8193 and
        // 48 x 2731 are the same bytes.
        bool ofAKind = sampleKindKey(sample.node_id, static_cast<double>(sample.size), &key);
        if (ofAKind) {
          uint32_t index = kinds.table.get(key);
          if (index != kinds.table.bucketCount) {
            return cloneObject(isolate, firstOfKind[kinds.table.values[index]]);
          }
        }
        v8::Local<v8::Object> object;
        if (!makeSampleObject(isolate, context, shape, sample).ToLocal(&object)) return {};
        // A kind that cannot be stored only means more objects built whole.
        if (ofAKind && firstOfKind.size() < kMaxSampleKinds) {
          PutResult put = kinds.table.put(key);
          if (put.outcome != kPutFailed) {
            kinds.table.values[put.index] = static_cast<uint32_t>(firstOfKind.size());
            firstOfKind.push_back(object);
          }
        }
        return object;
      });
}

SampleFacts sampleFactsOf(const v8::AllocationProfile::Sample& sample) {
  return {sample.sample_id, sample.node_id,
          static_cast<uint32_t>(sample.size * static_cast<uint64_t>(sample.count))};
}

void stopSampling(v8::Isolate* isolate, HeapProfiling* heap) {
  if (!heap->heapProfilingStarted) return;
  heap->heapProfilingStarted = false;
  v8::HeapProfiler* profiler = isolate == nullptr ? nullptr : isolate->GetHeapProfiler();
  if (profiler != nullptr) profiler->StopSamplingHeapProfiler();
}

}  // namespace

NAN_METHOD(startMemoryProfiling) {
  v8::Isolate* isolate = info.GetIsolate();
  IsolateState* state = isolateState(isolate);
  if (state == nullptr) return;
  HeapProfiling& heap = state->heap;
  if (heap.heapProfilingStarted) return;
  v8::HeapProfiler* profiler = isolate->GetHeapProfiler();
  if (profiler == nullptr) {
    return Nan::ThrowError("unable to get heap profiler - isolate not initialized");
  }
  int64_t interval = kDefaultSampleIntervalBytes;
  int32_t depth = kDefaultMaxStackDepth;
  if (info.Length() > 0 && info[0]->IsObject()) {
    v8::Local<v8::Context> context = isolate->GetCurrentContext();
    v8::Local<v8::Object> options = info[0].As<v8::Object>();
    v8::Local<v8::Value> value;
    bool read;
    // Conversions of a number run no JavaScript and cannot throw.
    if (!readNumberOption(options, "sampleIntervalBytes", &value).To(&read)) return;
    if (read) {
      interval = value->IntegerValue(context).FromMaybe(0);
      // The engine aborts the process on a zero interval, which is also what
      // NaN and every value between -1 and 1 convert to.
      if (interval == 0) interval = kDefaultSampleIntervalBytes;
    }
    if (!readNumberOption(options, "maxStackDepth", &value).To(&read)) return;
    if (read) depth = value->Int32Value(context).FromMaybe(0);
    // An option getter may itself have started a run; keep that one.
    if (heap.heapProfilingStarted) return;
  }
  heap.heapProfilingStarted = profiler->StartSamplingHeapProfiler(
      static_cast<uint64_t>(interval), depth, v8::HeapProfiler::kSamplingNoFlags);
  // Each engine run numbers its samples afresh: ids kept from an earlier run
  // would hide the new run's samples.
  if (heap.heapProfilingStarted) forgetHeapRun(&heap.heapRunWatch);
}

NAN_METHOD(collectHeapProfile) {
  info.GetReturnValue().SetNull();
  v8::Isolate* isolate = info.GetIsolate();
  IsolateState* state = isolateState(isolate);
  if (state == nullptr) return;
  HeapProfiling& heap = state->heap;
  if (!heap.heapProfilingStarted) return;
  HeapRunWatch& heapRunWatch = heap.heapRunWatch;
  v8::HeapProfiler* profiler = isolate->GetHeapProfiler();
  if (profiler == nullptr) return;
  int64_t t0 = monotonicNanos();
  std::unique_ptr<v8::AllocationProfile> profile(profiler->GetAllocationProfile());
  if (!profile) {
    // Someone stopped the sampler under us; should it run again, that is a
    // new run.
    heapRunWatch.samplerLost = true;
    return;
  }
  int64_t t1 = monotonicNanos();

  // Nothing below changes module state until the result is complete: on a
  // failure the collect gives null and the next one sees what this one saw.
  // An engine exception raised on the way is dropped here with the result.
  Nan::TryCatch tryCatch;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  v8::Local<v8::Object> treeMap = v8::Object::New(isolate);
  v8::Local<v8::Array> samples;
  const std::vector<v8::AllocationProfile::Sample>& profileSamples = profile->GetSamples();
  SampleScan scan = scanProfileSamples(heapRunWatch.samples, profileSamples, sampleFactsOf);
  size_t treeNodes = 0;
  if (!fillTreeMap(isolate, context, treeMap, profile->GetRootNode(), heap.heapTreeStack,
                   &heapRunWatch.treeNodes, &treeNodes)) {
    return;
  }
  // The engine's sampler was restarted since the last collect: every sample
  // it holds is one we have not listed.
  bool newRun = heapRunWatch.samplerLost || scan.newRun ||
                treeShowsNewRun(heapRunWatch.nodes, heapRunWatch.treeNodes.items, treeNodes);
  if (newRun) scan.fresh = profileSamples.size();
  if (!makeNewSamples(isolate, context, profileSamples, newRun, heapRunWatch.samples.maxId,
                      scan.fresh)
           .ToLocal(&samples)) {
    return;
  }
  v8::Local<v8::String> processingKey = internalized(isolate, "profilerProcessingStepDuration");
  // The processing duration is written twice: first so that every key exists
  // in order before what collects keep is touched, then with that included.
  if (!setOwn(context, result, internalized(isolate, "treeMap"), treeMap) ||
      !setOwn(context, result, internalized(isolate, "samples"), samples) ||
      !setOwn(context, result, internalized(isolate, "timestamp"),
              v8::Number::New(isolate, static_cast<double>(wallClockMillis()))) ||
      !setOwn(context, result, internalized(isolate, "profilerCollectDuration"),
              v8::Number::New(isolate, static_cast<double>(t1 - t0))) ||
      !setOwn(context, result, processingKey,
              v8::Number::New(isolate, static_cast<double>(monotonicNanos() - t1)))) {
    return;
  }

  if (newRun) forgetHeapRun(&heapRunWatch);
  rememberProfileSamples(&heapRunWatch.samples, profileSamples, sampleFactsOf);
  rememberTree(heapRunWatch.nodes, heapRunWatch.treeNodes.items, treeNodes);
  int64_t t2 = monotonicNanos();
  // Should this fail the result still holds the earlier, shorter figure.
  setOwn(context, result, processingKey, v8::Number::New(isolate, static_cast<double>(t2 - t1)));
  info.GetReturnValue().Set(result);
}

// stopMemoryProfiling(): undefined.
NAN_METHOD(stopMemoryProfiling) {
  v8::Isolate* isolate = info.GetIsolate();
  IsolateState* state = isolateState(isolate);
  if (state == nullptr) return;
  stopSampling(isolate, &state->heap);
}

void endHeapProfiling(v8::Isolate* isolate, HeapProfiling* heap) {
  stopSampling(isolate, heap);
  releaseHeapProfilingState(heap);
}

}  // namespace native_ext
