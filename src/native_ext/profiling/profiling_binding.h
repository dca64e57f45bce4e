#ifndef NATIVE_EXT_PROFILING_PROFILING_BINDING_H_
#define NATIVE_EXT_PROFILING_PROFILING_BINDING_H_

#include <v8.h>

namespace native_ext {

// Builds the "profiling" namespace object and sets it on exports. Its
// profiler ids count from 0 in each isolate, from the isolate's first load.
void initProfiling(v8::Local<v8::Object> exports);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_PROFILING_BINDING_H_
