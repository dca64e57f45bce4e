#include "native_ext/profiling/engine_profiler_binding.h"

#include <v8-profiler.h>

#include "native_ext/util/address_space.h"

namespace native_ext {
namespace {

v8::CpuProfiler* newEngineProfiler(v8::Isolate* isolate, bool eager) {
  return v8::CpuProfiler::New(isolate, v8::kDebugNaming,
                              eager ? v8::kEagerLogging : v8::kLazyLogging);
}

// Only for a Profiler with no engine profile running: disposing an engine
// profiler while it records crashes the process.
void replaceEngineProfiler(Profiler* p, v8::Isolate* isolate, bool eager) {
  v8::CpuProfiler* fresh = newEngineProfiler(isolate, eager);
  if (fresh == nullptr) return;
  p->cpuProfiler->Dispose();
  p->cpuProfiler = fresh;
  p->eagerLogging = eager;
  p->cpuProfiler->SetSamplingInterval(engineSamplingInterval(p));
}

}  // namespace

bool createEngineProfiler(Profiler* p, v8::Isolate* isolate) {
  // A lazy engine profiler logs no code until it runs; it takes well under
  // 1 MB.
  if (!addressSpaceAvailable(kEngineHeadroomBytes)) return false;
  p->cpuProfiler = newEngineProfiler(isolate, false);
  p->eagerLogging = false;
  return p->cpuProfiler != nullptr;
}

void disposeEngineProfiler(Profiler* p) {
  if (p->cpuProfiler != nullptr) p->cpuProfiler->Dispose();
  p->cpuProfiler = nullptr;
}

bool prepareRunStart(Profiler* p, v8::Isolate* isolate) {
  int32_t listeners = otherCodeListeners(p);
  // An eager profiler holds its code already; otherwise the start logs all
  // code into p and into every listener.
  uint64_t codeLogs = p->eagerLogging ? 0 : 1 + static_cast<uint64_t>(listeners);
  if (!addressSpaceAvailable(kEngineHeadroomBytes + codeLogs * kCodeLogBytesPerProfiler)) {
    return false;
  }
  if (!p->eagerLogging && listeners > 0) replaceEngineProfiler(p, isolate, true);
  return true;
}

void relaxCodeLogging(ProfilerRegistry* registry, v8::Isolate* isolate) {
  if (registry->runningProfilers != nullptr) return;
  for (size_t i = 0; i < registry->count; ++i) {
    Profiler* p = registry->entries[i];
    if (!p->eagerLogging) continue;
    if (!addressSpaceAvailable(kEngineHeadroomBytes)) return;
    replaceEngineProfiler(p, isolate, false);
  }
}

}  // namespace native_ext
