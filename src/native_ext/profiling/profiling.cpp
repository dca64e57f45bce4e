#include "native_ext/profiling/profiling.h"

#include "native_ext/memory_profiling/memory_profiling.h"
#include "native_ext/module_util.h"

namespace native_ext {

void initProfiling(v8::Local<v8::Object> exports) {
  static const ExportedFunction kFunctions[] = {
      {"startMemoryProfiling", startMemoryProfiling},
      {"collectHeapProfile", collectHeapProfile},
      {"stopMemoryProfiling", stopMemoryProfiling},
  };
  setNamespace(exports, "profiling", kFunctions);
}

}  // namespace native_ext
