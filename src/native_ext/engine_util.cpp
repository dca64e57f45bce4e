#include "native_ext/engine_util.h"

#include <cstring>

namespace native_ext {

v8::Maybe<int32_t> profilerIdArgument(v8::Local<v8::Value> value) {
  v8::TryCatch tryCatch(v8::Isolate::GetCurrent());
  v8::Maybe<int32_t> id = value->Int32Value(Nan::GetCurrentContext());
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

namespace {

// Copies n bytes to out while testing them for ASCII, a word at a time;
// false (out then holds garbage) when one has its high bit set.
[[maybe_unused]] bool copyIfAscii(const uint8_t* in, size_t n, char* out) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    std::memcpy(out + i, &word, 8);
    bits |= word;
  }
  for (; i < n; ++i) {
    out[i] = static_cast<char>(in[i]);
    bits |= in[i];
  }
  return (bits & 0x8080808080808080ull) == 0;
}

}  // namespace

bool writeUtf8Bounded(v8::Isolate* isolate, v8::Local<v8::String> str, char* out, size_t maxBytes,
                      size_t* length) {
#if V8_MAJOR_VERSION >= 13
  // Ids are ASCII as a rule, and an ASCII one-byte string is its own UTF-8:
  // reading it in place costs a fraction of a UTF-8 write.
  {
    v8::String::ValueView view(isolate, str);
    size_t units = view.length();
    if (units > maxBytes) return false;
    if (view.is_one_byte() && copyIfAscii(view.data8(), units, out)) {
      *length = units;
      return true;
    }
  }
#endif
  // Every UTF-16 unit takes at least one UTF-8 byte and at most three, so the
  // unit count rejects long texts early and 3 bytes a unit always suffice.
  size_t units = static_cast<size_t>(str->Length());
  if (units > maxBytes) return false;
  size_t written = writeUtf8Replacing(isolate, str, out, 3 * units);
  if (written > maxBytes) return false;
  *length = written;
  return true;
}

}  // namespace native_ext
