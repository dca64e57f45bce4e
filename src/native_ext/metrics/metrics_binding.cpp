#include "native_ext/metrics/metrics_binding.h"

#include <nan.h>
#include <uv.h>

#include <cstdint>

#include "native_ext/export_table_binding.h"
#include "native_ext/js_values_binding.h"
#include "native_ext/metrics/aggregate.h"

namespace native_ext {
namespace {

Aggregate eventLoopLag;
GcKindStats gcStats[kGcKindCount] = {
    {kGcAll, {}, {}},
    {kGcScavenge, {}, {}},
    {kGcMarkSweepCompact, {}, {}},
    {kGcIncrementalMarking, {}, {}},
    {kGcProcessWeakCallbacks, {}, {}},
};
bool metricsStarted = false;

// Loop sampler state, ns on uv_hrtime's clock. Differences wrap as 64-bit.
int64_t lastCheckTime = 0;
int64_t lastPrepareTime = 0;
int64_t pollBusyTime = 0;
int64_t lastIdleTime = 0;
uv_prepare_t prepareHandle;
uv_check_t checkHandle;

// GC sampler state.
int64_t gcStartTime = 0;
uint64_t usedHeapBefore = 0;

int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void onLoopPrepare(uv_prepare_t*) {
  int64_t now = monotonicNanos();
  int64_t lag = wrapAdd(pollBusyTime, wrapSub(now, lastCheckTime));
  lastPrepareTime = now;
  eventLoopLag.add(lag);
}

void onLoopCheck(uv_check_t*) {
  int64_t now = monotonicNanos();
  lastCheckTime = now;
  int64_t idle = static_cast<int64_t>(uv_metrics_idle_time(uv_default_loop()));
  pollBusyTime = wrapSub(wrapSub(now, lastPrepareTime), wrapSub(idle, lastIdleTime));
  lastIdleTime = idle;
}

uint64_t usedHeapSize(v8::Isolate* isolate) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

// Runs inside a collection: clocks, heap statistics and static state only.
void onGcPrologue(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags) {
  gcStartTime = monotonicNanos();
  usedHeapBefore = usedHeapSize(isolate);
}

void onGcEpilogue(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags) {
  int64_t duration = wrapSub(monotonicNanos(), gcStartTime);
  int64_t collected = static_cast<int64_t>(usedHeapBefore - usedHeapSize(isolate));
  usedHeapBefore = 0;
  int slot = gcSlotForType(static_cast<uint32_t>(type));
  if (slot >= 0) {
    gcStats[slot].collected.add(collected);
    gcStats[slot].duration.add(duration);
  }
  gcStats[kGcAll].collected.add(collected);
  gcStats[kGcAll].duration.add(duration);
}

void setNumber(v8::Local<v8::Object> target, const char* key, int64_t value) {
  setOwnProperty(target, key,
                 v8::Number::New(v8::Isolate::GetCurrent(), static_cast<double>(value)));
}

}  // namespace

void setAggregateProperty(v8::Local<v8::Object> target, const char* key,
                          const Aggregate& aggregate) {
  v8::Local<v8::Object> report = Nan::New<v8::Object>();
  setNumber(report, "min", aggregate.min);
  setNumber(report, "max", aggregate.max);
  setNumber(report, "average", aggregate.average());
  setNumber(report, "sum", aggregate.sum);
  setNumber(report, "count", aggregate.count);
  setOwnProperty(target, key, report);
}

namespace {

// metrics.start(): undefined. Installs the loop and GC samplers once.
NAN_METHOD(start) {
  if (metricsStarted) return;
  uv_loop_t* loop = uv_default_loop();
  // Baselines for all three loop timestamps, so that a start after the loop
  // has already run (inside a timer or an I/O callback) gives a sound first
  // sample instead of counting the loop's earlier idle time or time since 0.
  lastCheckTime = monotonicNanos();
  lastPrepareTime = lastCheckTime;
  lastIdleTime = static_cast<int64_t>(uv_metrics_idle_time(loop));
  uv_prepare_init(loop, &prepareHandle);
  uv_unref(reinterpret_cast<uv_handle_t*>(&prepareHandle));
  uv_check_init(loop, &checkHandle);
  uv_unref(reinterpret_cast<uv_handle_t*>(&checkHandle));
  uv_check_start(&checkHandle, onLoopCheck);
  uv_prepare_start(&prepareHandle, onLoopPrepare);
  v8::Isolate* isolate = info.GetIsolate();
  // All five collection types: scavenge, minor mark-sweep, full, incremental, weak callbacks.
  static_assert(static_cast<int>(v8::kGCTypeAll) == 31);
  isolate->AddGCPrologueCallback(onGcPrologue, v8::kGCTypeAll);
  isolate->AddGCEpilogueCallback(onGcEpilogue, v8::kGCTypeAll);
  metricsStarted = true;
}

// metrics.collect(): {eventLoopLag, gc: {all, scavenge, ...}}, fresh each call.
NAN_METHOD(collect) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  setAggregateProperty(result, "eventLoopLag", eventLoopLag);
  v8::Local<v8::Object> gc = Nan::New<v8::Object>();
  for (const GcKindStats& slot : gcStats) {
    v8::Local<v8::Object> kind = Nan::New<v8::Object>();
    setAggregateProperty(kind, "collected", slot.collected);
    setAggregateProperty(kind, "duration", slot.duration);
    setOwnProperty(gc, gcKindName(slot.kind), kind);
  }
  setOwnProperty(result, "gc", gc);
  info.GetReturnValue().Set(result);
}

// metrics.reset(): undefined. Empties the aggregates; samplers keep running.
NAN_METHOD(reset) {
  static_cast<void>(info);
  eventLoopLag.reset();
  for (GcKindStats& slot : gcStats) {
    slot.duration.reset();
    slot.collected.reset();
  }
}

}  // namespace

void initMetrics(v8::Local<v8::Object> exports) {
  static const ExportedFunction kFunctions[] = {
      {"start", start},
      {"collect", collect},
      {"reset", reset},
  };
  setNamespace(exports, "metrics", kFunctions);
}

}  // namespace native_ext
