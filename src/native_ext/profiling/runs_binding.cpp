/*
 * Starts, rotates and stops V8 CPU profiles on behalf of JavaScript callers and turns finished
 * profiles into report objects. A run begins in startProfileRun; collect moves it to a second
 * profile title and reports the first, and stop ends it. Titles combine the profiler's name with
 * profileIndex, which alternates between 0 and 1, so a profile can be stopped only with the index
 * it was started under. Both reporting paths build the report before they reset the run and delete
 * the V8 profile. The exit and teardown functions end whatever is still running, without a report.
 */
#include "native_ext/profiling/runs_binding.h"

#include <v8-profiler.h>

#include <cstring>

#include "native_ext/isolate_state_binding.h"
#include "native_ext/js_values_binding.h"
#include "native_ext/profiling/collect_durations.h"
#include "native_ext/profiling/engine_profiler_binding.h"
#include "native_ext/profiling/profiler_options_binding.h"
#include "native_ext/profiling/report_binding.h"
#include "native_ext/profiling/text.h"
#include "native_ext/util/clock.h"

namespace native_ext {
namespace {

// "%s-%d" of the full name bytes (which may hold U+0000) and the index.
v8::Local<v8::String> profileTitle(const Profiler* p, int32_t index) {
  // Needs nameLength to be at most kMaxProfilerNameBytes. The length is passed on explicitly, so
  // no terminator is written: the name "cpu" with index 1 gives the five bytes "cpu-1".
  char title[kMaxProfilerNameBytes + 1 + kDecimalBufferSize];
  std::memcpy(title, p->name, p->nameLength);
  size_t length = p->nameLength;
  title[length++] = '-';
  char digits[kDecimalBufferSize];
  size_t digitCount = writeDecimal(index, digits);
  std::memcpy(title + length, digits, digitCount);
  length += digitCount;
  return Nan::New(title, static_cast<int>(length)).ToLocalChecked();
}

void startEngineProfile(Profiler* p, v8::Local<v8::String> title) {
  // The status is not needed: a profile that did not start shows up as a
  // stop that returns none.
  p->cpuProfiler->StartProfiling(title, v8::kLeafNodeLineNumbers, true,
                                 v8::CpuProfilingOptions::kNoSampleLimit);
}

// The double holds nanosecond counts exactly up to 2^53, about 104 days.
void setDuration(v8::Local<v8::Object> target, const char* key, int64_t nanos) {
  setOwnProperty(target, key, Nan::New<v8::Number>(static_cast<double>(nanos)));
}

// The last key of a report, and only of one that was cut.
void setOmittedSamples(v8::Local<v8::Object> report, int64_t omitted) {
  if (omitted > 0) {
    setOwnProperty(report, "omittedSamples", Nan::New<v8::Number>(static_cast<double>(omitted)));
  }
}

}  // namespace

void startProfileRun(Profiler* p) {
  v8::Local<v8::String> title = profileTitle(p, p->profileIndex);
  // Both start times are read before the engine starts and the cut-off after it, so samples taken
  // during the start-up itself fall below the cut-off, and passesCutoff drops them unless the
  // cut-off delay has already gone by.
  p->hrStartNanos = monotonicNanos();
  p->wallStartNanos = wallClockNanos();
  startEngineProfile(p, title);
  p->sampleCutoffNanos = monotonicNanos();
  setProfilerRunning(p, true);
}

NAN_METHOD(start) {
  ProfilerOptions options;
  if (!parseProfilerOptions(info, &options)) return;
  IsolateState* state = isolateState(info.GetIsolate());
  if (state == nullptr) return;
  Profiler* p = findProfilerByName(state->profilers, options.name, options.nameLength);
  if (p != nullptr) {
    if (p->running) return Nan::ThrowError("CpuProfiler: profiler already running.");
    // Comes before the new options are applied, so a failed start returns without having applied
    // them to the existing Profiler.
    if (!prepareRunStart(p, info.GetIsolate())) {
      return Nan::ThrowError("StartProfiling: unable to allocate profiler.");
    }
    applyProfilerOptions(p, options);
    resetProfilerRun(p);
  } else {
    p = createProfiler(&state->profilers, options, info.GetIsolate());
    // A new Profiler whose run cannot be prepared is taken apart again, the engine profiler before
    // the record through which it is reached.
    if (p != nullptr && !prepareRunStart(p, info.GetIsolate())) {
      disposeEngineProfiler(p);
      discardProfilerRecord(p);
      p = nullptr;
    }
    if (p == nullptr) return Nan::ThrowError("StartProfiling: unable to allocate profiler.");
  }
  startProfileRun(p);
  info.GetReturnValue().Set(p->id);
}

NAN_METHOD(startCpuProfiler) {
  Profiler* p = profilerOfIdArgument(info.GetIsolate(), info[0]);
  // Unlike start, this answers false instead of throwing. The order of the tests matters: the null
  // check guards the others, and prepareRunStart is reached only for an idle Profiler.
  if (p == nullptr || p->running || !prepareRunStart(p, info.GetIsolate())) {
    info.GetReturnValue().Set(false);
    return;
  }
  startProfileRun(p);
  info.GetReturnValue().Set(true);
}

NAN_METHOD(collect) {
  info.GetReturnValue().SetNull();
  Profiler* p = profilerOfIdArgument(info.GetIsolate(), info[0]);
  if (p == nullptr || !p->running) return;

  v8::Local<v8::String> oldTitle = profileTitle(p, p->profileIndex);
  // The old title has to be built before this flip. With index 0, the "-0" profile is stopped and
  // "-1" started; the next collect goes back to "-0".
  p->profileIndex = (p->profileIndex + 1) % 2;
  v8::Local<v8::String> newTitle = profileTitle(p, p->profileIndex);

  // The next profile starts before the finished one stops: starting from
  // nothing is costly with much code loaded, starting beside a running
  // profile is not.
  int64_t t0 = monotonicNanos();
  // Held in a local, like t0, because the report still needs the old run's start times from p.
  int64_t wallStart = wallClockNanos();
  startEngineProfile(p, newTitle);
  int64_t t1 = monotonicNanos();
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(oldTitle);
  int64_t t2 = monotonicNanos();

  // The next profile is already running under the new title, so the run goes on from the new start
  // times and the caller gets null.
  if (profile == nullptr) {
    p->hrStartNanos = t0;
    p->wallStartNanos = wallStart;
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  int64_t omitted = buildStackTraceReport(p, profile, result);
  int64_t t3 = monotonicNanos();
  // The four marks bracket the start of the next profile (t0 to t1), the stop of the old one (t1
  // to t2) and the building of the report (t2 to t3).
  for (const NamedDuration& d : collectDurations({t0, t1, t2, t3})) {
    setDuration(result, d.key, d.nanos);
  }
  setOmittedSamples(result, omitted);
  resetProfilerRun(p);
  profile->Delete();
  p->wallStartNanos = wallStart;
  p->hrStartNanos = t0;
  // Read last, so that samples the new profile took while the report was being built lie before
  // the cut-off.
  p->sampleCutoffNanos = monotonicNanos();
}

NAN_METHOD(stop) {
  info.GetReturnValue().SetNull();
  Profiler* p = profilerOfIdArgument(info.GetIsolate(), info[0]);
  if (p == nullptr || !p->running) return;
  v8::Local<v8::String> title = profileTitle(p, p->profileIndex);
  setProfilerRunning(p, false);
  v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(title);
  if (profile == nullptr) {
    resetProfilerRun(p);
    relaxCodeLogging(p->registry, info.GetIsolate());
    return;
  }
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  info.GetReturnValue().Set(result);
  setOmittedSamples(result, buildStackTraceReport(p, profile, result));
  resetProfilerRun(p);
  profile->Delete();
  relaxCodeLogging(p->registry, info.GetIsolate());
}

namespace {

// Both titles: a collect leaves the next run's profile beside the last one.
void stopEngineProfiles(Profiler* p) {
  setProfilerRunning(p, false);
  for (int32_t index : {0, 1}) {
    v8::CpuProfile* profile = p->cpuProfiler->StopProfiling(profileTitle(p, index));
    if (profile != nullptr) profile->Delete();
  }
}

}  // namespace

// Runs outside a JavaScript call, so it opens its own HandleScope for the title strings made while
// stopping.
void stopCpuProfilesAtExit(v8::Isolate* isolate, ProfilerRegistry* registry) {
  v8::HandleScope scope(isolate);
  for (size_t i = 0; i < registry->count; ++i) {
    Profiler* p = registry->entries[i];
    if (p->cpuProfiler != nullptr && p->running) stopEngineProfiles(p);
  }
}

void endCpuProfiling(v8::Isolate* isolate, ProfilerRegistry* registry) {
  v8::HandleScope scope(isolate);
  for (size_t i = 0; i < registry->count; ++i) {
    Profiler* p = registry->entries[i];
    if (p->cpuProfiler == nullptr) continue;
    // Disposing of an engine profiler that still records crashes the host.
    if (p->running) stopEngineProfiles(p);
    // Must precede the release of the registry, whose entries lead to the engine profilers.
    disposeEngineProfiler(p);
  }
  releaseProfilerRegistry(registry);
}

}  // namespace native_ext
