#include <nan.h>
#include <node.h>

#include "native_ext/engine_util.h"
#include "native_ext/memory_profiling/memory_profiling.h"
#include "native_ext/metrics/metrics.h"
#include "native_ext/module_util.h"
#include "native_ext/profiling/profiling.h"
#include "native_ext/profiling/runs.h"

namespace native_ext {

void setNamespace(v8::Local<v8::Object> exports, const char* name,
                  const ExportedFunction* functions, size_t count) {
  v8::Local<v8::Object> target = Nan::New<v8::Object>();
  for (size_t i = 0; i < count; ++i) {
    // Both kinds: no data, no signature, length 0.
    v8::Local<v8::FunctionTemplate> tpl =
        functions[i].plainCallback != nullptr
            ? v8::FunctionTemplate::New(v8::Isolate::GetCurrent(), functions[i].plainCallback)
            : Nan::New<v8::FunctionTemplate>(functions[i].callback);
    v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
    setOwnProperty(target, functions[i].name, fn);
  }
  setOwnProperty(exports, name, target);
}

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
