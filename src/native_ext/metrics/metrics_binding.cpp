/*
 * Measures event loop lag and garbage collections per isolate and hands the totals to JavaScript.
 * Once started, two loop handles and two GC callbacks reach one shared record through their data
 * pointers, take a clock reading, and leave the arithmetic to the record functions. Collecting
 * turns the aggregates into plain objects and resetting empties them, and neither touches the
 * hooks. The record has to be initialised before a start, since its started flag decides both
 * whether hooks are installed and whether a stop has any to remove.
 */
#include "native_ext/metrics/metrics_binding.h"

#include <nan.h>
#include <node.h>

#include <cstdint>

#include "native_ext/export_table_binding.h"
#include "native_ext/isolate_state_binding.h"
#include "native_ext/js_values_binding.h"

namespace native_ext {
namespace {

MetricsState* valuesOf(uv_handle_t* handle) {
  return &static_cast<MetricsSamplers*>(handle->data)->values;
}

void onLoopPrepare(uv_prepare_t* handle) {
  recordLoopPrepare(valuesOf(reinterpret_cast<uv_handle_t*>(handle)), monotonicNanos());
}

void onLoopCheck(uv_check_t* handle) {
  MetricsSamplers* samplers = static_cast<MetricsSamplers*>(handle->data);
  int64_t now = monotonicNanos();
  // Example in ns: prepare at 100, check at 150 and 40 more idle make 10 busy; a next prepare at
  // 170 then records a lag of 10 + 20 = 30.
  recordLoopCheck(&samplers->values, now,
                  static_cast<int64_t>(uv_metrics_idle_time(samplers->loop)));
}

uint64_t usedHeapSize(v8::Isolate* isolate) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

// Run inside a collection: clocks, heap statistics and the record only.
void onGcPrologue(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data) {
  // The clock is read before the heap statistics here, so the time they take counts towards the
  // duration; the epilogue's same order leaves its own out.
  int64_t now = monotonicNanos();
  recordGcStart(&static_cast<MetricsSamplers*>(data)->values, now, usedHeapSize(isolate));
}

void onGcEpilogue(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags, void* data) {
  int64_t now = monotonicNanos();
  // A scavenge (type 1) that takes the used heap from 50 to 30 bytes adds 20 to both "scavenge"
  // and "all"; a heap that grew meanwhile gives a negative number.
  recordGcEnd(&static_cast<MetricsSamplers*>(data)->values, static_cast<uint32_t>(type), now,
              usedHeapSize(isolate));
}

void onHandleClosed(uv_handle_t* handle) {
  MetricsSamplers* samplers = static_cast<MetricsSamplers*>(handle->data);
  // Both handles live inside the record, so only the second close may report. onClosed may release
  // the record, so nothing reads it afterwards.
  if (--samplers->openHandles == 0) samplers->onClosed(samplers->onClosedArg);
}

void setNumber(v8::Local<v8::Object> target, const char* key, int64_t value) {
  // JavaScript numbers are doubles: values beyond 2^53 lose their low digits.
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

void initMetricsSamplers(MetricsSamplers* samplers, v8::Isolate* isolate) {
  initMetricsState(&samplers->values);
  samplers->isolate = isolate;
}

void stopMetricsSamplers(MetricsSamplers* samplers, void (*onClosed)(void* arg), void* arg) {
  // Without a start the handles were never initialised and must not reach uv_close.
  if (!samplers->values.metricsStarted) return onClosed(arg);
  samplers->values.metricsStarted = false;
  // V8 finds a callback by function and data together, so both must match the pair given at the
  // start.
  samplers->isolate->RemoveGCPrologueCallback(onGcPrologue, samplers);
  samplers->isolate->RemoveGCEpilogueCallback(onGcEpilogue, samplers);
  uv_prepare_stop(&samplers->prepareHandle);
  uv_check_stop(&samplers->checkHandle);
  samplers->onClosed = onClosed;
  samplers->onClosedArg = arg;
  // Set before the closes are requested; libuv runs the close callbacks in a later loop step, not
  // inside uv_close.
  samplers->openHandles = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(&samplers->prepareHandle), onHandleClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(&samplers->checkHandle), onHandleClosed);
}

namespace {

// metrics.start(): undefined. Installs the loop and GC samplers once per
// isolate, on the loop of the calling environment.
NAN_METHOD(start) {
  v8::Isolate* isolate = info.GetIsolate();
  IsolateState* state = isolateState(isolate);
  if (state == nullptr) return;
  MetricsSamplers* samplers = &state->metrics;
  // Initialising handles that are already active would corrupt the loop's handle queue.
  if (samplers->values.metricsStarted) return;
  uv_loop_t* loop = node::GetCurrentEventLoop(isolate);
  if (loop == nullptr) return;
  samplers->loop = loop;
  // Baselines come before the hooks, so the first prepare measures from this moment.
  startLoopReadings(&samplers->values, monotonicNanos(),
                    static_cast<int64_t>(uv_metrics_idle_time(loop)));
  uv_prepare_init(loop, &samplers->prepareHandle);
  samplers->prepareHandle.data = samplers;
  // An unreferenced handle still runs but does not keep the loop, and so the process, alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(&samplers->prepareHandle));
  uv_check_init(loop, &samplers->checkHandle);
  samplers->checkHandle.data = samplers;
  uv_unref(reinterpret_cast<uv_handle_t*>(&samplers->checkHandle));
  uv_check_start(&samplers->checkHandle, onLoopCheck);
  uv_prepare_start(&samplers->prepareHandle, onLoopPrepare);
  // All five collection types: scavenge, minor mark-sweep, full, incremental, weak callbacks.
  static_assert(static_cast<int>(v8::kGCTypeAll) == 31);
  isolate->AddGCPrologueCallback(onGcPrologue, samplers, v8::kGCTypeAll);
  isolate->AddGCEpilogueCallback(onGcEpilogue, samplers, v8::kGCTypeAll);
  samplers->values.metricsStarted = true;
}

// metrics.collect(): {eventLoopLag, gc: {all, scavenge, ...}}, fresh each call.
NAN_METHOD(collect) {
  IsolateState* state = isolateState(info.GetIsolate());
  if (state == nullptr) return;
  // Read in place, not copied: a collection that the allocations below set
  // off shows in the parts built after it.
  const MetricsState& values = state->metrics.values;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  setAggregateProperty(result, "eventLoopLag", values.eventLoopLag);
  v8::Local<v8::Object> gc = Nan::New<v8::Object>();
  // Slot order is property order, so "all" comes first.
  for (const GcKindStats& slot : values.gcStats) {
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
  IsolateState* state = isolateState(info.GetIsolate());
  if (state == nullptr) return;
  // The last readings and the started flag stay, so the next lag sample still spans a whole turn.
  resetMetricAggregates(&state->metrics.values);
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
