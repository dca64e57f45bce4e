#include "native_ext/profiling/filters_binding.h"

#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/profiler_options_binding.h"
#include "native_ext/profiling/trace_id.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

constexpr size_t kInlineTextUnits = 64;

// traceIdHash of the text's UTF-8 form, converted exactly as enterContext
// converts ids so that both sides hash the same bytes. Filter texts may have
// any length; only long ones need the heap. False when that fails.
bool hashOfString(v8::Isolate* isolate, v8::Local<v8::String> text, uint64_t* hash) {
  char inlineBytes[3 * kInlineTextUnits];
  size_t capacity = 3 * static_cast<size_t>(text->Length());
  char* bytes = inlineBytes;
  if (capacity > sizeof(inlineBytes)) {
    bytes = static_cast<char*>(systemAllocate(capacity));
    if (bytes == nullptr) return false;
  }
  size_t length = writeUtf8Replacing(isolate, text, bytes, capacity);
  *hash = traceIdHash(bytes, length);
  if (bytes != inlineBytes) systemRelease(bytes);
  return true;
}

}  // namespace

NAN_METHOD(addTraceIdFilter) {
  // Only a string primitive is taken; the id is not type-tested.
  if (info.Length() < 2 || !info[1]->IsString()) return;
  Profiler* p = profilerOfIdArgument(info.GetIsolate(), info[0]);
  if (p == nullptr) return;
  uint64_t hash;
  if (!hashOfString(info.GetIsolate(), info[1].As<v8::String>(), &hash)) return;
  p->traceIdFilters->put(hash);
}

NAN_METHOD(removeTraceIdFilter) {
  Profiler* p = profilerOfIdArgument(info.GetIsolate(), info[0]);
  if (p == nullptr) return;
  // Unlike add, any value is converted; a conversion that throws changes
  // nothing, and a terminated one is passed on.
  v8::Local<v8::String> text;
  bool converted;
  if (!stringOfValue(info.GetIsolate(), info[1], &text).To(&converted) || !converted) return;
  uint64_t hash;
  if (!hashOfString(info.GetIsolate(), text, &hash)) return;
  TraceIdFilterSet* filters = p->traceIdFilters;
  filters->erase(filters->get(hash));
}

}  // namespace native_ext
