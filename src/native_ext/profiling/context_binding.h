#ifndef NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_
#define NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_

#include <v8.h>

namespace native_ext {

// Plain V8 callbacks: they run around every traced piece of work, and NAN's
// wrapper would cost them a third of a no-op call.

// profiling.enterContext(context, traceId, spanId) -> undefined
void enterContext(const v8::FunctionCallbackInfo<v8::Value>& info);
// profiling.exitContext(context) -> undefined
void exitContext(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_
