#include "native_ext/isolate_state_binding.h"

#include <node.h>

#include <mutex>
#include <new>

#include "native_ext/profiling/runs_binding.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// One environment that loaded the module, and the state of its isolate.
// Several environments can share an isolate in some embedders.
struct EnvironmentLink {
  node::Environment* environment;
  IsolateState* state;
  EnvironmentLink* next;
};

constinit thread_local IsolateStateCache isolateStateCache NATIVE_EXT_TLS_MODEL = {nullptr,
                                                                                   nullptr};

namespace {

// Every live state. Taken at load, at teardown and on a cache miss only.
std::mutex statesMutex;
IsolateState* allStates = nullptr;

IsolateState* createIsolateState(v8::Isolate* isolate) {
  void* memory = systemAllocateZeroed(sizeof(IsolateState));
  if (memory == nullptr) return nullptr;
  IsolateState* s = new (memory) IsolateState();
  s->isolate = isolate;
  initMetricsSamplers(&s->metrics, isolate);
  initHeapProfilingState(&s->heap);
  return s;
}

void freeIsolateState(void* arg) {
  IsolateState* s = static_cast<IsolateState*>(arg);
  void (*onEnded)(void*) = s->onEnded;
  void* onEndedArg = s->onEndedArg;
  s->~IsolateState();
  systemRelease(s);
  onEnded(onEndedArg);
}

// Runs while the isolate is whole, before the engine frees its heap: the
// heap sampler first (on some hosts a sampler left running crashes the
// exiting process), then every CPU profile, which must stop before its
// engine profiler is disposed of. The loop handles close last, from the
// loop, and free the record when they have.
void endIsolateState(IsolateState* s, void (*onEnded)(void*), void* onEndedArg) {
  {
    std::lock_guard<std::mutex> lock(statesMutex);
    for (IsolateState** link = &allStates; *link != nullptr; link = &(*link)->next) {
      if (*link == s) {
        *link = s->next;
        break;
      }
    }
  }
  if (isolateStateCache.state == s) isolateStateCache = {nullptr, nullptr};
  endHeapProfiling(s->isolate, &s->heap);
  endCpuProfiling(s->isolate, &s->profilers);
  releaseContextIdCaches(&s->contextIds);
  s->onEnded = onEnded;
  s->onEndedArg = onEndedArg;
  stopMetricsSamplers(&s->metrics, freeIsolateState, s);
}

// The environment's cleanup, as an asynchronous hook: the host keeps its
// loop running until done is called, so the loop handles can close first.
void onEnvironmentCleanup(void* arg, void (*done)(void*), void* doneArg) {
  EnvironmentLink* link = static_cast<EnvironmentLink*>(arg);
  IsolateState* s = link->state;
  for (EnvironmentLink** l = &s->environments; *l != nullptr; l = &(*l)->next) {
    if (*l == link) {
      *l = link->next;
      break;
    }
  }
  systemRelease(link);
  if (s->environments != nullptr) return done(doneArg);
  endIsolateState(s, done, doneArg);
}

// The host's exit at process.exit() or an uncaught exception: after the
// 'exit' listeners, before the host disposes of the platform without ending
// the environment. A CPU profile still running then leaves the engine's
// sampling thread reporting to the freed platform, which now and then
// crashes the exiting process. At a natural end, and in a Worker, the
// cleanup comes too (before or after this).
void onHostExit(void* arg) {
  v8::Isolate* isolate = static_cast<v8::Isolate*>(arg);
  IsolateState* s = findIsolateState(isolate);
  if (s != nullptr) stopCpuProfilesAtExit(isolate, &s->profilers);
}

}  // namespace

IsolateState* findIsolateState(v8::Isolate* isolate) {
  std::lock_guard<std::mutex> lock(statesMutex);
  for (IsolateState* s = allStates; s != nullptr; s = s->next) {
    if (s->isolate == isolate) {
      isolateStateCache = {isolate, s};
      return s;
    }
  }
  return nullptr;
}

IsolateState* acquireIsolateState(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  node::Environment* environment = node::GetCurrentEnvironment(context);
  IsolateState* s = findIsolateState(isolate);
  bool created = s == nullptr;
  if (created) {
    s = createIsolateState(isolate);
    if (s == nullptr) return nullptr;
  }
  for (EnvironmentLink* l = s->environments; l != nullptr; l = l->next) {
    if (l->environment == environment) return s;
  }
  EnvironmentLink* link =
      static_cast<EnvironmentLink*>(systemAllocateZeroed(sizeof(EnvironmentLink)));
  if (link == nullptr) {
    if (created) {
      s->~IsolateState();
      systemRelease(s);
    }
    return nullptr;
  }
  *link = {environment, s, s->environments};
  s->environments = link;
  // Once per environment and link: the host aborts on a second registration
  // of the same hook and argument. The returned handle is only needed to
  // remove the hook again, which never happens; the hook stays registered.
  node::AddEnvironmentCleanupHook(isolate, onEnvironmentCleanup, link);
  if (environment != nullptr) node::AtExit(environment, onHostExit, isolate);
  if (created) {
    std::lock_guard<std::mutex> lock(statesMutex);
    s->next = allStates;
    allStates = s;
    isolateStateCache = {isolate, s};
  }
  return s;
}

}  // namespace native_ext
