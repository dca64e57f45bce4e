#ifndef NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_
#define NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_

#include <v8.h>

#include <cstddef>
#include <cstdint>

#include "native_ext/profiling/activation.h"

namespace native_ext {

enum class IdText { kAccepted, kRejected, kTerminated };

// The last id string object seen in one id position, with its verdict and
// text (see stringIdText). Persistent, not Global: it is reset while the
// isolate is whole, and nothing may touch the engine after that.
template <size_t kBytes>
struct IdCache {
  v8::Persistent<v8::String> str;
  IdText verdict;
  uint32_t hits;
  uint32_t misses;
  char text[kBytes];
};

// One isolate's id caches: strings belong to their isolate.
struct ContextIdCaches {
  IdCache<kTraceIdLength> traceId;
  IdCache<kSpanIdLength> spanId;
};

void releaseContextIdCaches(ContextIdCaches* caches);

// Plain V8 callbacks: they run around every traced piece of work, and NAN's
// wrapper would cost them a third of a no-op call.

// profiling.enterContext(context, traceId, spanId) -> undefined
void enterContext(const v8::FunctionCallbackInfo<v8::Value>& info);
// profiling.exitContext(context) -> undefined
void exitContext(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_CONTEXT_BINDING_H_
