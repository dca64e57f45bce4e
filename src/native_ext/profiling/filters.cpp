#include "native_ext/profiling/filters.h"

#include "native_ext/engine_util.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/trace_id.h"

namespace native_ext {
namespace {

uint64_t hashOfString(v8::Isolate* isolate, v8::Local<v8::String> text) {
  v8::String::Utf8Value utf8(isolate, text);
  return traceIdHash(*utf8 != nullptr ? *utf8 : "", static_cast<size_t>(utf8.length()));
}

}  // namespace

NAN_METHOD(addTraceIdFilter) {
  // Only a string primitive is taken; the id is not type-tested.
  if (info.Length() < 2 || !info[1]->IsString()) return;
  Profiler* p = findProfilerById(profilerIdArgument(info[0]));
  if (p == nullptr) return;
  uint64_t hash = hashOfString(info.GetIsolate(), info[1].As<v8::String>());
  p->traceIdFilters->put(hash);
}

NAN_METHOD(removeTraceIdFilter) {
  Profiler* p = findProfilerById(profilerIdArgument(info[0]));
  if (p == nullptr) return;
  // Unlike add, any value is converted; a conversion that throws changes nothing.
  v8::Local<v8::String> text;
  {
    Nan::TryCatch tryCatch;
    if (!info[1]->ToString(Nan::GetCurrentContext()).ToLocal(&text) || tryCatch.HasCaught()) {
      return;
    }
  }
  TraceIdFilterSet* filters = p->traceIdFilters;
  filters->erase(filters->get(hashOfString(info.GetIsolate(), text)));
}

}  // namespace native_ext
