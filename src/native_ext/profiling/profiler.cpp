/*
 * Keeps the profilers of a registry: builds and frees their records, looks them up by name or id,
 * and tracks which are running. A record is appended to the registry before its arena, tables and
 * first timeline chunk exist, so a failure after that point goes through discardProfilerRecord,
 * which takes the last entry out again. The running ones also form a list threaded through the
 * records in id order. Between runs, resetProfilerRun empties the activation map and arena and
 * starts a new timeline.
 */
#include "native_ext/profiling/profiler.h"

#include <cstring>

#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

void setProfilerRunning(Profiler* p, bool running) {
  if (p->running == running) return;
  p->running = running;
  // Ids grow in registry order, so they place p among the running ones.
  Profiler** link = &p->registry->runningProfilers;
  while (*link != nullptr && (*link)->id < p->id) link = &(*link)->nextRunning;
  // The walk stopped at p itself or at the first running profiler with a larger id. Starting 2
  // while 0 and 4 run stops at the link to 4, giving 0, 2, 4.
  if (running) {
    p->nextRunning = *link;
    *link = p;
  } else if (*link == p) {
    *link = p->nextRunning;
    p->nextRunning = nullptr;
  }
}

int32_t otherCodeListeners(const Profiler* p) {
  const ProfilerRegistry& r = *p->registry;
  int32_t count = 0;
  for (size_t i = 0; i < r.count; ++i) {
    const Profiler* q = r.entries[i];
    if (q != p && (q->running || q->eagerLogging)) ++count;
  }
  return count;
}

int32_t engineSamplingInterval(const Profiler* p) {
  // samplingIntervalNanos is a 32-bit microsecond count times 1000.
  int64_t micros = p->samplingIntervalNanos / 1000;
  return micros < 1 ? 1 : static_cast<int32_t>(micros);
}

bool registryAppend(ProfilerRegistry* registry, Profiler* p) {
  ProfilerRegistry& r = *registry;
  if (r.count == r.capacity) {
    // The + 1 lets an empty array grow: capacities run 0, 1, 3, 6, 10.
    size_t grown = 3 * (r.count + 1) / 2;
    void* memory = systemAllocate(sizeof(Profiler*) * grown);
    if (memory == nullptr) return false;
    Profiler** entries = static_cast<Profiler**>(memory);
    // An empty registry may have a null entries pointer, which memcpy must not be given even for
    // zero bytes.
    if (r.count > 0) std::memcpy(entries, r.entries, sizeof(Profiler*) * r.count);
    systemRelease(r.entries);
    r.entries = entries;
    r.capacity = grown;
  }
  r.entries[r.count++] = p;
  return true;
}

void registryRemoveLast(ProfilerRegistry* r) {
  if (r->count > 0) --r->count;
}

Profiler* findProfilerByName(const ProfilerRegistry& r, const char* name, uint64_t nameLength) {
  for (size_t i = 0; i < r.count; ++i) {
    Profiler* p = r.entries[i];
    // Equal lengths are checked first, so memcmp stays within the stored name.
    if (p->nameLength == nameLength && std::memcmp(p->name, name, nameLength) == 0) return p;
  }
  return nullptr;
}

Profiler* findProfilerById(const ProfilerRegistry& r, int32_t id) {
  for (size_t i = 0; i < r.count; ++i) {
    if (r.entries[i]->id == id) return r.entries[i];
  }
  return nullptr;
}

void copyProfilerOptions(Profiler* p, const ProfilerOptions& options) {
  p->onlyFilteredStacktraces = options.onlyFilteredStacktraces;
  p->maxSampleCutoffDelayNanos = options.maxSampleCutoffDelayNanos;
  // Widened before multiplying: 3,000,000 microseconds become 3,000,000,000 ns, more than 32 bits
  // hold.
  p->samplingIntervalNanos = static_cast<int64_t>(options.samplingIntervalMicroseconds) * 1000;
}

Profiler* createProfilerRecord(ProfilerRegistry* r, const ProfilerOptions& options) {
  Profiler* p = static_cast<Profiler*>(systemAllocateZeroed(sizeof(Profiler)));
  if (p == nullptr) return nullptr;
  p->id = r->nextProfilerId++;
  p->registry = r;
  if (!registryAppend(r, p)) {
    systemRelease(p);
    return nullptr;
  }
  if (!arenaInit(&p->arena, kProfilerArenaBlockBytes, kProfilerArenaBlockBytes)) {
    discardProfilerRecord(p);
    return nullptr;
  }
  p->activationMap = hashTableCreate<ActivationMap>();
  p->traceIdFilters = hashTableCreate<TraceIdFilterSet>();
  if (p->activationMap == nullptr || p->traceIdFilters == nullptr) {
    discardProfilerRecord(p);
    return nullptr;
  }
  // Needs a nameLength of at most kMaxProfilerNameBytes; no terminator is written.
  std::memcpy(p->name, options.name, options.nameLength);
  p->nameLength = options.nameLength;
  p->timeline = newTimelineChunk(p);
  if (p->timeline == nullptr) {
    discardProfilerRecord(p);
    return nullptr;
  }
  copyProfilerOptions(p, options);
  return p;
}

namespace {

void releaseProfilerRecord(Profiler* p) {
  // Either table may still be null when creation failed early.
  if (p->activationMap != nullptr) p->activationMap->destroy();
  if (p->traceIdFilters != nullptr) p->traceIdFilters->destroy();
  arenaReleaseBlocks(&p->arena);
  systemRelease(p);
}

}  // namespace

// p must be the newest entry, since the last one is removed whichever it is. That step comes first
// because it reads p->registry, which the release frees along with p.
void discardProfilerRecord(Profiler* p) {
  registryRemoveLast(p->registry);
  releaseProfilerRecord(p);
}

void releaseProfilerRegistry(ProfilerRegistry* r) {
  for (size_t i = 0; i < r->count; ++i) releaseProfilerRecord(r->entries[i]);
  systemRelease(r->entries);
  r->entries = nullptr;
  r->count = 0;
  r->capacity = 0;
  r->runningProfilers = nullptr;
}

void resetProfilerRun(Profiler* p) {
  // The map's stacks point into the arena, so the two are emptied together.
  // A map that a spike of open contexts grew is replaced by an empty one, so
  // that its arrays go back to the system as well.
  ActivationMap* fresh = p->activationMap->bucketCount > kMaxKeptActivationBuckets
                             ? hashTableCreate<ActivationMap>()
                             : nullptr;
  // A null fresh means the map was small enough to keep or the replacement could not be allocated;
  // both cases clear the old map in place.
  if (fresh != nullptr) {
    p->activationMap->destroy();
    p->activationMap = fresh;
  } else {
    p->activationMap->clear();
  }
  arenaReset(&p->arena);
  p->timeline = newTimelineChunk(p);
}

}  // namespace native_ext
