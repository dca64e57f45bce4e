#include <nan.h>
#include <node.h>

#include "native_ext/memory_profiling/heap_profile_binding.h"
#include "native_ext/metrics/metrics_binding.h"
#include "native_ext/profiling/profiling_binding.h"
#include "native_ext/profiling/runs_binding.h"

namespace native_ext {

namespace {

// Runs while the host tears its environment down, before the engine frees
// its heap: a sampler still running then can crash the exiting process.
void stopProfilersAtExit(void* arg) {
  v8::Isolate* isolate = static_cast<v8::Isolate*>(arg);
  stopHeapSamplerForExit(isolate);
  stopCpuProfilesForExit(isolate);
}

void initModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
  initMetrics(exports);
  initProfiling(exports);
  // The host aborts on a second registration of the same hook and argument.
  static bool exitHookInstalled = false;
  if (!exitHookInstalled) {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    node::AddEnvironmentCleanupHook(isolate, stopProfilersAtExit, isolate);
    exitHookInstalled = true;
  }
}

}  // namespace
}  // namespace native_ext

NODE_MODULE(metrics, native_ext::initModule)
