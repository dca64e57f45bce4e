#ifndef NATIVE_EXT_METRICS_METRICS_STATE_H_
#define NATIVE_EXT_METRICS_METRICS_STATE_H_

#include <cstdint>

#include "native_ext/metrics/aggregate.h"

namespace native_ext {

// The metrics of one isolate: its aggregates and the last readings of its
// loop and GC samplers, in ns on uv_hrtime's clock. Differences wrap as
// 64-bit values, so no reading can overflow into undefined behaviour.
struct MetricsState {
  Aggregate eventLoopLag;
  GcKindStats gcStats[kGcKindCount];
  bool metricsStarted;
  int64_t lastCheckTime;
  int64_t lastPrepareTime;
  int64_t pollBusyTime;
  int64_t lastIdleTime;
  int64_t gcStartTime;
  uint64_t usedHeapBefore;
};

inline int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Everything zero, each gcStats slot holding its own kind.
inline void initMetricsState(MetricsState* m) {
  *m = MetricsState{};
  for (int32_t kind = 0; kind < kGcKindCount; ++kind) m->gcStats[kind].kind = kind;
}

// Empties the aggregates; the samplers' readings go on.
inline void resetMetricAggregates(MetricsState* m) {
  m->eventLoopLag.reset();
  for (GcKindStats& slot : m->gcStats) {
    slot.duration.reset();
    slot.collected.reset();
  }
}

// Baselines for all three loop readings when the samplers start, so that a
// start after the loop has already run (inside a timer or an I/O callback)
// gives a sound first sample instead of counting the loop's earlier idle time
// or the time since 0.
inline void startLoopReadings(MetricsState* m, int64_t now, int64_t idle) {
  m->lastCheckTime = now;
  m->lastPrepareTime = now;
  m->lastIdleTime = idle;
}

// Prepare phase: one lag sample per turn, the busy part of the last poll
// plus everything since its check phase.
inline void recordLoopPrepare(MetricsState* m, int64_t now) {
  int64_t lag = wrapAdd(m->pollBusyTime, wrapSub(now, m->lastCheckTime));
  m->lastPrepareTime = now;
  m->eventLoopLag.add(lag);
}

// Check phase: the poll that just ended, less the loop's idle time in it
// (idle is the loop's cumulative idle time).
inline void recordLoopCheck(MetricsState* m, int64_t now, int64_t idle) {
  m->lastCheckTime = now;
  m->pollBusyTime = wrapSub(wrapSub(now, m->lastPrepareTime), wrapSub(idle, m->lastIdleTime));
  m->lastIdleTime = idle;
}

inline void recordGcStart(MetricsState* m, int64_t now, uint64_t usedHeap) {
  m->gcStartTime = now;
  m->usedHeapBefore = usedHeap;
}

// Files one collection of the engine's GC type into its kind's slot, if it
// has one, and into "all".
inline void recordGcEnd(MetricsState* m, uint32_t gcType, int64_t now, uint64_t usedHeap) {
  int64_t duration = wrapSub(now, m->gcStartTime);
  int64_t collected = static_cast<int64_t>(m->usedHeapBefore - usedHeap);
  m->usedHeapBefore = 0;
  int slot = gcSlotForType(gcType);
  if (slot >= 0) {
    m->gcStats[slot].collected.add(collected);
    m->gcStats[slot].duration.add(duration);
  }
  m->gcStats[kGcAll].collected.add(collected);
  m->gcStats[kGcAll].duration.add(duration);
}

}  // namespace native_ext

#endif  // NATIVE_EXT_METRICS_METRICS_STATE_H_
