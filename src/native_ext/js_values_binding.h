#ifndef NATIVE_EXT_JS_VALUES_BINDING_H_
#define NATIVE_EXT_JS_VALUES_BINDING_H_

#include <nan.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace native_ext {

// Monotonic ns on the loop's clock, the one the CPU profiler stamps samples with.
inline int64_t monotonicNanos() { return static_cast<int64_t>(uv_hrtime()); }

// Ends the catch of a TryCatch around user code. A termination (a vm
// timeout, or any TerminateExecution) is passed on and true is returned: the
// caller must then return at once, reading and converting nothing more.
// Other exceptions stay caught, to be dropped with the TryCatch.
inline bool passTermination(v8::TryCatch* tryCatch) {
  if (!tryCatch->HasTerminated()) return false;
  tryCatch->ReThrow();
  return true;
}

// A profiler id argument: Int32Value of the value, 0 when the conversion
// throws (the exception is swallowed, never left pending). Nothing only when
// the script is being terminated: the caller returns at once.
v8::Maybe<int32_t> profilerIdArgument(v8::Local<v8::Value> value);

// Reads obj[key] into out: true with a value, false when the read throws
// (swallowed) or yields nothing. Nothing only when the script is being
// terminated: the caller returns at once.
v8::Maybe<bool> readProperty(v8::Local<v8::Object> obj, const char* key, v8::Local<v8::Value>* out);

// value converted with ToString into out: true with it, false when the
// conversion throws (swallowed). Nothing only when the script is being
// terminated: the caller returns at once.
v8::Maybe<bool> stringOfValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                              v8::Local<v8::String>* out);

// Own data properties: unlike an ordinary assignment (Nan::Set) these run no
// setter found on the prototype chain and are not refused by a non-writable
// inherited key. False when the engine fails.
inline bool setOwn(v8::Local<v8::Context> context, v8::Local<v8::Object> target,
                   v8::Local<v8::Name> key, v8::Local<v8::Value> value) {
  return target->CreateDataProperty(context, key, value).FromMaybe(false);
}

inline bool setOwn(v8::Local<v8::Context> context, v8::Local<v8::Object> target, uint32_t index,
                   v8::Local<v8::Value> value) {
  return target->CreateDataProperty(context, index, value).FromMaybe(false);
}

// target[key] in the current context.
inline bool setOwnProperty(v8::Local<v8::Object> target, const char* key,
                           v8::Local<v8::Value> value) {
  return setOwn(Nan::GetCurrentContext(), target, Nan::New(key).ToLocalChecked(), value);
}

// Writes the UTF-8 bytes of str with lone surrogates replaced by U+FFFD (what
// String::Utf8Value gives with REPLACE_INVALID_UTF8) and returns their count.
// out holds capacity bytes; 3 bytes per UTF-16 unit of str always suffice.
// Node 20's Utf8Value does not replace, so the flag is always passed here.
size_t writeUtf8Replacing(v8::Isolate* isolate, v8::Local<v8::String> str, char* out,
                          size_t capacity);

// The same bytes into out, which must hold 3 * maxBytes bytes; no C++ heap
// is touched. False when the text is longer than maxBytes.
bool writeUtf8Bounded(v8::Isolate* isolate, v8::Local<v8::String> str, char* out, size_t maxBytes,
                      size_t* length);

// The same bytes for a text that must come to exactly kBytes bytes (the
// ids): true when it does. out must hold 3 * kBytes bytes.
template <size_t kBytes>
bool writeUtf8Exact(v8::Isolate* isolate, v8::Local<v8::String> str, char* out);

// writeUtf8Exact for every string but an ASCII one-byte one.
bool writeUtf8ExactSlow(v8::Isolate* isolate, v8::Local<v8::String> str, char* out, size_t bytes);

template <size_t kBytes>
inline bool writeUtf8Exact(v8::Isolate* isolate, v8::Local<v8::String> str, char* out) {
  static_assert(kBytes % 8 == 0);
  // Ids are ASCII one-byte strings as a rule: one copy of their Latin-1
  // bytes, checked for ASCII, stands for the UTF-8 write. A Latin-1
  // character past ASCII takes two UTF-8 bytes, so then the text is too long.
  if (static_cast<size_t>(str->Length()) != kBytes || !str->IsOneByte()) {
    return writeUtf8ExactSlow(isolate, str, out, kBytes);
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
#if V8_MAJOR_VERSION >= 13
  str->WriteOneByteV2(isolate, 0, kBytes, bytes);
#else
  str->WriteOneByte(isolate, bytes, 0, kBytes, v8::String::NO_NULL_TERMINATION);
#endif
  uint64_t bits = 0;
  for (size_t i = 0; i < kBytes; i += 8) {
    uint64_t word;
    std::memcpy(&word, out + i, 8);
    bits |= word;
  }
  return (bits & 0x8080808080808080ull) == 0;
}

// Shallow copy of obj (Object::Clone takes the isolate from V8 13 on).
inline v8::Local<v8::Object> cloneObject(v8::Isolate* isolate, v8::Local<v8::Object> obj) {
#if V8_MAJOR_VERSION >= 13
  return obj->Clone(isolate);
#else
  (void)isolate;
  return obj->Clone();
#endif
}

}  // namespace native_ext

#endif  // NATIVE_EXT_JS_VALUES_BINDING_H_
