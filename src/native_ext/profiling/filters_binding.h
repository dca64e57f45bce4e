#ifndef NATIVE_EXT_PROFILING_FILTERS_BINDING_H_
#define NATIVE_EXT_PROFILING_FILTERS_BINDING_H_

#include <nan.h>

namespace native_ext {

// profiling.addTraceIdFilter(id, traceId) -> undefined
NAN_METHOD(addTraceIdFilter);
// profiling.removeTraceIdFilter(id, traceId) -> undefined
NAN_METHOD(removeTraceIdFilter);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_FILTERS_BINDING_H_
