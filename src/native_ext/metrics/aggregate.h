#ifndef NATIVE_EXT_METRICS_AGGREGATE_H_
#define NATIVE_EXT_METRICS_AGGREGATE_H_

#include <cstdint>

namespace native_ext {

// Running summary of a stream of signed 64-bit values. Sum and count wrap
// silently; nothing here can fail, so it is safe inside GC and loop callbacks.
struct Aggregate {
  int64_t min;
  int64_t max;
  int64_t sum;
  int64_t count;

  void add(int64_t value) {
    if (count == 0) {
      min = value;
      max = value;
    } else {
      if (value < min) min = value;
      if (value > max) max = value;
    }
    sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(value));
    count = static_cast<int64_t>(static_cast<uint64_t>(count) + 1);
  }

  // Integer mean truncated toward zero, 0 when empty.
  int64_t average() const { return count == 0 ? 0 : sum / count; }

  void reset() { min = max = sum = count = 0; }
};

enum GcKind : int32_t {
  kGcAll = 0,
  kGcScavenge = 1,
  kGcMarkSweepCompact = 2,
  kGcIncrementalMarking = 3,
  kGcProcessWeakCallbacks = 4,
};

constexpr int kGcKindCount = 5;

inline const char* gcKindName(int32_t kind) {
  switch (kind) {
    case kGcScavenge:
      return "scavenge";
    case kGcMarkSweepCompact:
      return "mark_sweep_compact";
    case kGcIncrementalMarking:
      return "incremental_marking";
    case kGcProcessWeakCallbacks:
      return "process_weak_callbacks";
    default:
      return "all";
  }
}

struct GcKindStats {
  int32_t kind;
  Aggregate duration;
  Aggregate collected;
};

// Slot of gcStats that a collection of the engine's GC type files into besides
// "all"; -1 for types with no slot of their own. Compared for equality, not as
// bits, so a combined type goes to "all" only.
inline int gcSlotForType(uint32_t gcType) {
  switch (gcType) {
    case 1:
      return kGcScavenge;
    case 4:
      return kGcMarkSweepCompact;
    case 8:
      return kGcIncrementalMarking;
    case 16:
      return kGcProcessWeakCallbacks;
    default:
      return -1;
  }
}

}  // namespace native_ext

#endif  // NATIVE_EXT_METRICS_AGGREGATE_H_
