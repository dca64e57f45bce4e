#include "native_ext/profiling/profiling.h"

#include "native_ext/module_util.h"

namespace native_ext {

void initProfiling(v8::Local<v8::Object> exports) {
  static const ExportedFunction kFunctions[] = {{nullptr, nullptr}};
  setNamespace(exports, "profiling", kFunctions, 0);
}

}  // namespace native_ext
