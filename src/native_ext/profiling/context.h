#ifndef NATIVE_EXT_PROFILING_CONTEXT_H_
#define NATIVE_EXT_PROFILING_CONTEXT_H_

#include <nan.h>

namespace native_ext {

// profiling.enterContext(context, traceId, spanId) -> undefined
NAN_METHOD(enterContext);
// profiling.exitContext(context) -> undefined
NAN_METHOD(exitContext);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_CONTEXT_H_
