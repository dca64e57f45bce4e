#ifndef NATIVE_EXT_PROFILING_PROFILING_BINDING_H_
#define NATIVE_EXT_PROFILING_PROFILING_BINDING_H_

#include <v8.h>

namespace native_ext {

// Resets the profiler id counter and sets the "profiling" namespace on exports.
void initProfiling(v8::Local<v8::Object> exports);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_PROFILING_BINDING_H_
