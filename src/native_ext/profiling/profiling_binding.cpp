/*
 * Gathers the CPU and memory profiling entry points from several binding headers into one table
 * and hangs them on the module's exports as a single object.
 */
#include "native_ext/profiling/profiling_binding.h"

#include "native_ext/export_table_binding.h"
#include "native_ext/memory_profiling/heap_profile_binding.h"
#include "native_ext/profiling/context_binding.h"
#include "native_ext/profiling/filters_binding.h"
#include "native_ext/profiling/profiler_options_binding.h"
#include "native_ext/profiling/runs_binding.h"

namespace native_ext {

// Sets up no profiler state itself: getOrCreateCpuProfiler looks up the calling isolate's registry
// on each call.
void initProfiling(v8::Local<v8::Object> exports) {
  // Static, so one copy serves every isolate in the process; nothing tied to a single isolate
  // belongs in it.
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
