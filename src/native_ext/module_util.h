#ifndef NATIVE_EXT_MODULE_UTIL_H_
#define NATIVE_EXT_MODULE_UTIL_H_

#include <nan.h>

#include <cstddef>

namespace native_ext {

struct ExportedFunction {
  const char* name;
  Nan::FunctionCallback callback;
};

// Creates a fresh namespace object holding the functions in table order (the
// order is visible to JavaScript) and sets it on exports under name. Each
// function gets its own template; an engine failure here is fatal by design.
void setNamespace(v8::Local<v8::Object> exports, const char* name,
                  const ExportedFunction* functions, size_t count);

template <size_t N>
void setNamespace(v8::Local<v8::Object> exports, const char* name,
                  const ExportedFunction (&functions)[N]) {
  setNamespace(exports, name, functions, N);
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MODULE_UTIL_H_
