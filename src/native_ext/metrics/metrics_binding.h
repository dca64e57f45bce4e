#ifndef NATIVE_EXT_METRICS_METRICS_BINDING_H_
#define NATIVE_EXT_METRICS_METRICS_BINDING_H_

#include <v8.h>

namespace native_ext {

// Builds the "metrics" namespace object and sets it on exports.
void initMetrics(v8::Local<v8::Object> exports);

}  // namespace native_ext

#endif  // NATIVE_EXT_METRICS_METRICS_BINDING_H_
