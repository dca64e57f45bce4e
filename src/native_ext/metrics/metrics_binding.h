#ifndef NATIVE_EXT_METRICS_METRICS_BINDING_H_
#define NATIVE_EXT_METRICS_METRICS_BINDING_H_

#include <uv.h>
#include <v8.h>

#include "native_ext/metrics/metrics_state.h"

namespace native_ext {

// One isolate's metrics and the hooks that feed them: a prepare and a check
// handle on the loop of the environment that started them, and GC callbacks
// on the isolate, all carrying this record as their data.
struct MetricsSamplers {
  MetricsState values;
  v8::Isolate* isolate;
  uv_loop_t* loop;
  uv_prepare_t prepareHandle;
  uv_check_t checkHandle;
  int openHandles;
  void (*onClosed)(void* arg);
  void* onClosedArg;
};

void initMetricsSamplers(MetricsSamplers* samplers, v8::Isolate* isolate);

// Builds the "metrics" namespace object and sets it on exports.
void initMetrics(v8::Local<v8::Object> exports);

// Takes the GC callbacks off the isolate and closes the loop handles. The
// record must stay in place until onClosed(arg) runs, at once when nothing
// was installed, else from the loop once both handles are closed.
void stopMetricsSamplers(MetricsSamplers* samplers, void (*onClosed)(void* arg), void* arg);

}  // namespace native_ext

#endif  // NATIVE_EXT_METRICS_METRICS_BINDING_H_
