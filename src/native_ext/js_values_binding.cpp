/*
 * Converts script values to ids, strings and UTF-8 bytes without leaving an ordinary script
 * exception pending. The converters run user code under a TryCatch and return an empty Maybe only
 * for a termination, which passTermination rethrows. The UTF-8 writers stack up: the exact-length
 * check calls the bounded one, which calls the single V8 write.
 */
#include "native_ext/js_values_binding.h"

#include <cstring>

namespace native_ext {

v8::Maybe<int32_t> profilerIdArgument(v8::Local<v8::Value> value) {
  v8::TryCatch tryCatch(v8::Isolate::GetCurrent());
  v8::Maybe<int32_t> id = value->Int32Value(Nan::GetCurrentContext());
  // Must precede FromMaybe: a termination also leaves id empty and would otherwise pass for id 0.
  if (passTermination(&tryCatch)) return v8::Nothing<int32_t>();
  return v8::Just(id.FromMaybe(0));
}

v8::Maybe<bool> readProperty(v8::Local<v8::Object> obj, const char* key,
                             v8::Local<v8::Value>* out) {
  v8::TryCatch tryCatch(v8::Isolate::GetCurrent());
  v8::MaybeLocal<v8::Value> value = Nan::Get(obj, Nan::New(key).ToLocalChecked());
  if (passTermination(&tryCatch)) return v8::Nothing<bool>();
  return v8::Just(value.ToLocal(out));
}

v8::Maybe<bool> stringOfValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                              v8::Local<v8::String>* out) {
  v8::TryCatch tryCatch(isolate);
  // Success returns before the termination check, so only a failed conversion is sorted.
  if (value->ToString(isolate->GetCurrentContext()).ToLocal(out)) return v8::Just(true);
  if (passTermination(&tryCatch)) return v8::Nothing<bool>();
  return v8::Just(false);
}

size_t writeUtf8Replacing(v8::Isolate* isolate, v8::Local<v8::String> str, char* out,
                          size_t capacity) {
#if V8_MAJOR_VERSION >= 13
  return str->WriteUtf8V2(isolate, out, capacity, v8::String::WriteFlags::kReplaceInvalidUtf8);
#else
  return static_cast<size_t>(
      str->WriteUtf8(isolate, out, static_cast<int>(capacity), nullptr,
                     v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8));
#endif
}

bool writeUtf8Bounded(v8::Isolate* isolate, v8::Local<v8::String> str, char* out, size_t maxBytes,
                      size_t* length) {
  // Every UTF-16 unit takes at least one UTF-8 byte and at most three, so the
  // unit count rejects long texts early and 3 bytes a unit always suffice.
  size_t units = static_cast<size_t>(str->Length());
  // Also keeps 3 * units within the 3 * maxBytes that out holds.
  if (units > maxBytes) return false;
  size_t written = writeUtf8Replacing(isolate, str, out, 3 * units);
  // With maxBytes 16, ten three-byte characters pass the unit check, write 30 bytes and fail here,
  // leaving out overwritten but length untouched.
  if (written > maxBytes) return false;
  *length = written;
  return true;
}

bool writeUtf8ExactSlow(v8::Isolate* isolate, v8::Local<v8::String> str, char* out, size_t bytes) {
  size_t length = 0;
  // The bound alone would accept shorter texts.
  return writeUtf8Bounded(isolate, str, out, bytes, &length) && length == bytes;
}

}  // namespace native_ext
