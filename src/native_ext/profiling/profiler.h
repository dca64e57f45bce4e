#ifndef NATIVE_EXT_PROFILING_PROFILER_H_
#define NATIVE_EXT_PROFILING_PROFILER_H_

#include <cstddef>
#include <cstdint>

#include "native_ext/profiling/context_activations.h"
#include "native_ext/profiling/trace_id.h"
#include "native_ext/util/arena.h"

namespace v8 {
class CpuProfiler;
}

namespace native_ext {

struct TimelineChunk;

constexpr size_t kMaxProfilerNameBytes = 64;
constexpr uint64_t kProfilerArenaBlockBytes = 64ull * 1024 * 1024;
constexpr int64_t kDefaultMaxSampleCutoffDelayNanos = 500000000;
// An activation map larger than this (about 10 MB) is not kept across a reset.
constexpr uint32_t kMaxKeptActivationBuckets = 1u << 16;

struct ProfilerOptions {
  int32_t samplingIntervalMicroseconds;
  bool recordDebugInfo;
  bool onlyFilteredStacktraces;
  int64_t maxSampleCutoffDelayNanos;
  char name[kMaxProfilerNameBytes];
  uint64_t nameLength;
};

struct ProfilerRegistry;

// One named CPU profiler. Allocated zeroed; it lives as long as the registry
// that holds it. The name is kept as bytes plus length, so a 64-byte name or
// one holding U+0000 is stored, found and titled whole.
struct Profiler {
  Arena arena;
  TimelineChunk* timeline;
  v8::CpuProfiler* cpuProfiler;
  int64_t wallStartNanos;
  int64_t hrStartNanos;
  int64_t maxSampleCutoffDelayNanos;
  int64_t sampleCutoffNanos;
  bool running;
  // The engine profiler logs code eagerly, from its creation on, instead of
  // from the start of each run; see engine_profiler_binding.
  bool eagerLogging;
  bool onlyFilteredStacktraces;
  int64_t samplingIntervalNanos;
  int32_t profileIndex;
  int32_t id;
  ActivationMap* activationMap;
  TraceIdFilterSet* traceIdFilters;
  char name[kMaxProfilerNameBytes];
  uint64_t nameLength;
  // Next in the registry's runningProfilers; set only through setProfilerRunning.
  Profiler* nextRunning;
  ProfilerRegistry* registry;
};

// The Profilers of one isolate in creation order, with their id counter:
// ids start from 0 in every isolate and are never given out twice.
struct ProfilerRegistry {
  Profiler** entries;
  size_t count;
  size_t capacity;
  int32_t nextProfilerId;
  // The running Profilers in registry order, linked through nextRunning, so
  // that the context calls pay nothing for idle ones. Null when none runs.
  Profiler* runningProfilers;
};

// Sets p->running and keeps its registry's runningProfilers in step;
// allocates nothing.
void setProfilerRunning(Profiler* p, bool running);

// How many other Profilers of p's isolate receive the code that the engine
// logs when a run of p starts from nothing: those running, and those that
// log eagerly.
int32_t otherCodeListeners(const Profiler* p);

// The interval handed to the engine: 1 us for anything below, where its
// sampler thread would spin.
int32_t engineSamplingInterval(const Profiler* p);

// Appends p; false when the array cannot grow (the registry is unchanged).
bool registryAppend(ProfilerRegistry* r, Profiler* p);
// Takes out the last entry again, for a creation that failed after appending.
void registryRemoveLast(ProfilerRegistry* r);

Profiler* findProfilerByName(const ProfilerRegistry& r, const char* name, uint64_t nameLength);
Profiler* findProfilerById(const ProfilerRegistry& r, int32_t id);

// Builds the engine-independent part of a new idle Profiler (record, arena,
// tables, name, first chunk) and appends it to r; the caller adds the engine
// profiler. Null when memory runs out, with nothing left behind but the id.
Profiler* createProfilerRecord(ProfilerRegistry* r, const ProfilerOptions& options);
// Undoes createProfilerRecord for a creation that failed later on.
void discardProfilerRecord(Profiler* p);

// Frees every Profiler of r with its arena and tables, and r's array; r is
// left empty, its id counter where it was. The caller has disposed of the
// engine profilers first.
void releaseProfilerRegistry(ProfilerRegistry* r);

// Drops the finished run's open activations and timeline in one step, and
// returns the memory that a spike of them took.
void resetProfilerRun(Profiler* p);

// Copies the option fields that the run and the report read.
void copyProfilerOptions(Profiler* p, const ProfilerOptions& options);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_PROFILER_H_
