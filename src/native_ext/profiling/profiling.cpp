/*
 * Publishes the CPU and memory profiling functions to JavaScript as one "profiling" object on the
 * module's exports, and restarts the profiler id counter as it does so.
 */
#include "native_ext/profiling/profiling.h"

#include "native_ext/memory_profiling/memory_profiling.h"
#include "native_ext/module_util.h"
#include "native_ext/profiling/context.h"
#include "native_ext/profiling/filters.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/profiler_api.h"
#include "native_ext/profiling/runs.h"

namespace native_ext {

void initProfiling(v8::Local<v8::Object> exports) {
  // A plain assignment, so it takes effect on every call, whereas the static table below is set up
  // only on the first.
  nextProfilerId = 0;
  // The string is the name scripts call, so changing it breaks them even though the C++ still
  // compiles.
  static const ExportedFunction kFunctions[] = {
      {"getOrCreateCpuProfiler", getOrCreateCpuProfiler},
      {"startCpuProfiler", startCpuProfiler},
      {"addTraceIdFilter", addTraceIdFilter},
      {"removeTraceIdFilter", removeTraceIdFilter},
      {"start", start},
      {"stop", stop},
      {"collect", collect},
      {"enterContext", enterContext},
      {"exitContext", exitContext},
      {"startMemoryProfiling", startMemoryProfiling},
      {"collectHeapProfile", collectHeapProfile},
      {"stopMemoryProfiling", stopMemoryProfiling},
  };
  setNamespace(exports, "profiling", kFunctions);
}

}  // namespace native_ext
