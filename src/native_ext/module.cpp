#include <nan.h>
#include <node.h>

#include "native_ext/isolate_state_binding.h"
#include "native_ext/metrics/metrics_binding.h"
#include "native_ext/profiling/profiling_binding.h"

namespace native_ext {

namespace {

// Called once for every load, in the main thread and in every Worker: each
// isolate gets a state of its own, which the namespaces' functions find by
// their isolate.
void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context> context,
                void*) {
  if (acquireIsolateState(context) == nullptr) {
    return Nan::ThrowError("metrics: unable to allocate the module's state.");
  }
  initMetrics(exports);
  initProfiling(exports);
}

}  // namespace
}  // namespace native_ext

NODE_MODULE_CONTEXT_AWARE(metrics, native_ext::initModule)
