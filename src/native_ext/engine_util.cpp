#include "native_ext/engine_util.h"

namespace native_ext {

int32_t profilerIdArgument(v8::Local<v8::Value> value) {
  Nan::TryCatch tryCatch;
  v8::Maybe<int32_t> id = value->Int32Value(Nan::GetCurrentContext());
  if (tryCatch.HasCaught() || id.IsNothing()) return 0;
  return id.FromJust();
}

bool readProperty(v8::Local<v8::Object> obj, const char* key, v8::Local<v8::Value>* out) {
  Nan::TryCatch tryCatch;
  Nan::MaybeLocal<v8::Value> value = Nan::Get(obj, Nan::New(key).ToLocalChecked());
  if (tryCatch.HasCaught() || value.IsEmpty()) return false;
  *out = value.ToLocalChecked();
  return true;
}

bool writeUtf8Bounded(v8::Isolate* isolate, v8::Local<v8::String> str, char* out,
                      size_t maxBytes, size_t* length) {
  // Every UTF-16 unit takes at least one UTF-8 byte and at most three, so the
  // unit count rejects long texts early and 3 bytes a unit always suffice.
  size_t units = static_cast<size_t>(str->Length());
  if (units > maxBytes) return false;
#if V8_MAJOR_VERSION >= 13
  size_t written =
      str->WriteUtf8V2(isolate, out, 3 * units, v8::String::WriteFlags::kReplaceInvalidUtf8);
#else
  size_t written = static_cast<size_t>(
      str->WriteUtf8(isolate, out, static_cast<int>(3 * units), nullptr,
                     v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8));
#endif
  if (written > maxBytes) return false;
  *length = written;
  return true;
}

}  // namespace native_ext
