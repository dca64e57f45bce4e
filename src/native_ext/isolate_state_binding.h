#ifndef NATIVE_EXT_ISOLATE_STATE_BINDING_H_
#define NATIVE_EXT_ISOLATE_STATE_BINDING_H_

#include <v8.h>

#include "native_ext/memory_profiling/heap_profile_binding.h"
#include "native_ext/metrics/metrics_binding.h"
#include "native_ext/profiling/context_binding.h"
#include "native_ext/profiling/profiler.h"

namespace native_ext {

struct EnvironmentLink;

// Everything the module keeps for one isolate: the main thread's or one
// Worker's. Every isolate has its own samplers, profilers and ids, id caches,
// filters and heap profile, touched only by its own thread, so nothing on
// the way to them is locked. Created at the isolate's first load of the
// module; ended by the cleanup of the last environment that loaded it.
struct IsolateState {
  v8::Isolate* isolate;
  MetricsSamplers metrics;
  ProfilerRegistry profilers;
  ContextIdCaches contextIds;
  HeapProfiling heap;
  EnvironmentLink* environments;
  void (*onEnded)(void* arg);
  void* onEndedArg;
  IsolateState* next;
};

// The state the calling thread used last, by isolate. Per thread, so that the
// hot path finds its isolate's state with one thread-local read and one
// comparison, and no lock; see the README's hot-path section for the
// alternatives measured. Only a cache: a thread that runs another isolate
// misses and looks again.
struct IsolateStateCache {
  v8::Isolate* isolate;
  IsolateState* state;
};

#if defined(__GLIBC__)
// glibc keeps room in its static TLS block for libraries loaded later that
// use this model; the general model would cost a call per access.
#define NATIVE_EXT_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define NATIVE_EXT_TLS_MODEL
#endif

extern constinit thread_local IsolateStateCache isolateStateCache NATIVE_EXT_TLS_MODEL;

// The slow path of isolateState: none only for an isolate whose state has
// ended (or never began).
IsolateState* findIsolateState(v8::Isolate* isolate);

inline IsolateState* isolateState(v8::Isolate* isolate) {
  if (isolateStateCache.isolate == isolate) [[likely]]
    return isolateStateCache.state;
  return findIsolateState(isolate);
}

// For the module's registration: the state of the context's isolate, created
// at its first load, and the cleanup of the context's environment hooked
// once. None when memory runs out.
IsolateState* acquireIsolateState(v8::Local<v8::Context> context);

}  // namespace native_ext

#endif  // NATIVE_EXT_ISOLATE_STATE_BINDING_H_
