#include "native_ext/export_table_binding.h"

#include "native_ext/js_values_binding.h"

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
    // Empty only when the engine refuses, as it does for a Worker that is
    // being terminated while it loads the module: the namespace is then left
    // off rather than the process ended.
    v8::Local<v8::Function> fn;
    if (!Nan::GetFunction(tpl).ToLocal(&fn)) return;
    setOwnProperty(target, functions[i].name, fn);
  }
  setOwnProperty(exports, name, target);
}

}  // namespace native_ext
