#include "native_ext/profiling/profiler_options_binding.h"

#include <v8-profiler.h>

#include <cstring>

#include "native_ext/isolate_state_binding.h"
#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/engine_profiler_binding.h"
#include "native_ext/util/saturating.h"

namespace native_ext {

namespace {

// A boolean option: true only for the boolean true. Nothing when the read
// was terminated.
v8::Maybe<bool> readFlag(v8::Local<v8::Object> obj, const char* key) {
  v8::Local<v8::Value> value;
  bool read;
  if (!readProperty(obj, key, &value).To(&read)) return v8::Nothing<bool>();
  return v8::Just(read && value->IsBoolean() && value->IsTrue());
}

}  // namespace

bool parseProfilerOptions(const Nan::FunctionCallbackInfo<v8::Value>& info,
                          ProfilerOptions* options) {
  *options = ProfilerOptions{};
  if (info.Length() < 1 || !info[0]->IsObject()) {
    Nan::ThrowError("CpuProfiler: invalid argument.");
    return false;
  }
  v8::Local<v8::Object> obj = info[0].As<v8::Object>();
  // Every read below may run user code. A termination returns at once, with
  // no message thrown over it and nothing applied.
  bool read;

  v8::Local<v8::Value> name;
  if (!readProperty(obj, "name", &name).To(&read)) return false;
  if (!read || !name->IsString()) {
    Nan::ThrowError("CpuProfiler: name required.");
    return false;
  }
  v8::Local<v8::String> nameString = name.As<v8::String>();
  if (nameString->Length() == 0) {
    Nan::ThrowError("CpuProfiler: name can't be empty.");
    return false;
  }
  char nameBytes[3 * kMaxProfilerNameBytes];
  size_t nameLength = 0;
  if (!writeUtf8Bounded(info.GetIsolate(), nameString, nameBytes, kMaxProfilerNameBytes,
                        &nameLength)) {
    Nan::ThrowError("StartProfiling: name does not fit 64 bytes.");
    return false;
  }

  v8::Local<v8::Value> interval;
  if (!readProperty(obj, "samplingIntervalMicroseconds", &interval).To(&read)) return false;
  if (!read || !interval->IsNumber()) {
    Nan::ThrowError("CpuProfiler: samplingIntervalMicroseconds is not a number.");
    return false;
  }
  // A number primitive converts without running user code.
  int32_t intervalMicros = interval->Int32Value(Nan::GetCurrentContext()).FromMaybe(0);

  bool recordDebugInfo;
  bool onlyFiltered;
  if (!readFlag(obj, "recordDebugInfo").To(&recordDebugInfo) ||
      !readFlag(obj, "onlyFilteredStacktraces").To(&onlyFiltered)) {
    return false;
  }

  int64_t cutoffDelayNanos = kDefaultMaxSampleCutoffDelayNanos;
  v8::Local<v8::Value> cutoff;
  if (!readProperty(obj, "maxSampleCutoffDelayMicroseconds", &cutoff).To(&read)) return false;
  if (read && cutoff->IsNumber()) {
    int64_t micros = cutoff->IntegerValue(Nan::GetCurrentContext()).FromMaybe(0);
    // Beyond about 292 years either way the delay stays at the end of the
    // range: wrapped round, a huge delay would admit samples before the start.
    cutoffDelayNanos = saturatingScale(micros, 1000);
  }

  options->samplingIntervalMicroseconds = intervalMicros;
  options->recordDebugInfo = recordDebugInfo;
  options->onlyFilteredStacktraces = onlyFiltered;
  options->maxSampleCutoffDelayNanos = cutoffDelayNanos;
  std::memcpy(options->name, nameBytes, nameLength);
  options->nameLength = nameLength;
  return true;
}

Profiler* profilerOfIdArgument(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  int32_t id;
  if (!profilerIdArgument(value).To(&id)) return nullptr;
  // Looked up after the conversion, which may have run user code.
  IsolateState* state = isolateState(isolate);
  return state == nullptr ? nullptr : findProfilerById(state->profilers, id);
}

void applyProfilerOptions(Profiler* p, const ProfilerOptions& options) {
  copyProfilerOptions(p, options);
  // Below 1 us (0, negative, or 2^31 and more wrapped negative) the engine's
  // sampler thread spins without pause, floods the main thread with signals
  // and can starve the next StartProfiling or StopProfiling of its lock for
  // good, hanging the host. 1 us is the shortest interval it handles; the
  // report keeps the interval as given.
  p->cpuProfiler->SetSamplingInterval(engineSamplingInterval(p));
}

Profiler* createProfiler(ProfilerRegistry* registry, const ProfilerOptions& options,
                         v8::Isolate* isolate) {
  Profiler* p = createProfilerRecord(registry, options);
  if (p == nullptr) return nullptr;
  if (!createEngineProfiler(p, isolate)) {
    discardProfilerRecord(p);
    return nullptr;
  }
  applyProfilerOptions(p, options);
  return p;
}

NAN_METHOD(getOrCreateCpuProfiler) {
  ProfilerOptions options;
  if (!parseProfilerOptions(info, &options)) return;
  IsolateState* state = isolateState(info.GetIsolate());
  if (state == nullptr) return;
  Profiler* p = findProfilerByName(state->profilers, options.name, options.nameLength);
  if (p != nullptr) {
    // Also while running: the options change under the current run.
    applyProfilerOptions(p, options);
    if (!p->running) resetProfilerRun(p);
    info.GetReturnValue().Set(p->id);
    return;
  }
  p = createProfiler(&state->profilers, options, info.GetIsolate());
  if (p == nullptr) return Nan::ThrowError("GetOrCreateCpuProfiler: unable to allocate profiler.");
  info.GetReturnValue().Set(p->id);
}

}  // namespace native_ext
