#ifndef NATIVE_EXT_EXPORT_TABLE_BINDING_H_
#define NATIVE_EXT_EXPORT_TABLE_BINDING_H_

#include <nan.h>

#include <cstddef>

namespace native_ext {

// One exported function. Hot paths give a plain V8 callback, which the engine
// calls without NAN's wrapper (a third of a no-op call's cost); the rest take
// NAN's callback info.
struct ExportedFunction {
  const char* name;
  Nan::FunctionCallback callback;
  v8::FunctionCallback plainCallback;

  constexpr ExportedFunction(const char* n, Nan::FunctionCallback c)
      : name(n), callback(c), plainCallback(nullptr) {}
  constexpr ExportedFunction(const char* n, v8::FunctionCallback c)
      : name(n), callback(nullptr), plainCallback(c) {}
};

// Creates a fresh namespace object holding the functions in table order (the
// order is visible to JavaScript) and sets it on exports under name. Each
// function gets its own template. When the engine refuses a function (a
// terminating Worker) the namespace is not set.
void setNamespace(v8::Local<v8::Object> exports, const char* name,
                  const ExportedFunction* functions, size_t count);

template <size_t N>
void setNamespace(v8::Local<v8::Object> exports, const char* name,
                  const ExportedFunction (&functions)[N]) {
  setNamespace(exports, name, functions, N);
}

}  // namespace native_ext

#endif  // NATIVE_EXT_EXPORT_TABLE_BINDING_H_
