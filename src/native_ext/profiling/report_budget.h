#ifndef NATIVE_EXT_PROFILING_REPORT_BUDGET_H_
#define NATIVE_EXT_PROFILING_REPORT_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace native_ext {

// Engine heap that a report's objects hold, in bytes, measured on 64-bit
// Node 20 to 26 (tagged values of 8 bytes; a build with pointer compression
// holds less, so the bound only gets safer).
// A record with its timestamp text, its stack array and its slot in
// "stacktraces".
constexpr int64_t kRecordBytes = 152;
// A frame array and its slot in the stack array.
constexpr int64_t kFrameBytes = 88;
// The span and trace id Buffers of an attributed record, with their store.
constexpr int64_t kIdBuffersBytes = 296;
// The first frame array of a profile node, beside its name texts: a string
// header and, at most, two bytes per UTF-8 byte of the name.
constexpr int64_t kCachedFrameBytes = kFrameBytes + 2 * 24;
constexpr int64_t kNameByteBytes = 2;

// One report takes at most this share of the heap that was free when it
// began. The rest stays with the host, and with whatever the agent makes of
// the report: an encoder needs room of the same order.
constexpr int64_t kHeapShareDivisor = 4;

struct ReportBudget {
  int64_t bytesLeft;
};

// The engine's heap limit counts its young generation too, where a report's
// objects only pass through on their way to the old one: youngBytes is taken
// off before the share of what is free.
inline ReportBudget reportBudgetOf(uint64_t heapLimitBytes, uint64_t youngBytes,
                                   uint64_t heapUsedBytes) {
  uint64_t taken = youngBytes + heapUsedBytes;
  uint64_t free = heapLimitBytes > taken ? heapLimitBytes - taken : 0;
  return ReportBudget{static_cast<int64_t>(free / kHeapShareDivisor)};
}

inline int64_t recordBytes(uint32_t depth, bool attributed) {
  return kRecordBytes + kFrameBytes * static_cast<int64_t>(depth) +
         (attributed ? kIdBuffersBytes : 0);
}

inline int64_t cachedFrameBytes(size_t nameBytes) {
  return kCachedFrameBytes + kNameByteBytes * static_cast<int64_t>(nameBytes);
}

// Takes bytes from the budget when they fit; false (and nothing taken) when
// they do not.
inline bool spend(ReportBudget* budget, int64_t bytes) {
  if (bytes > budget->bytesLeft) return false;
  budget->bytesLeft -= bytes;
  return true;
}

// When the engine warns that its heap is nearly full although the budget
// held (its young generation was set larger than the default, say), the
// report keeps the earlier half of the records it has made:
// the rest becomes garbage, and the host gets room back.
inline uint32_t recordsKeptNearHeapLimit(uint32_t made) { return made / 2; }

inline bool spentMuch(ReportBudget initial, ReportBudget left) {
  return initial.bytesLeft - left.bytesLeft > initial.bytesLeft / kHeapShareDivisor;
}

// What a finished report took: its records, their estimated bytes, and
// whether that was more than a quarter of its budget.
struct ReportSpend {
  uint32_t records = 0;
  int64_t bytes = 0;
  bool large = false;
};

// The used heap, after a full collection, that a report of keptRecords may
// leave: what the host held without it (the used heap less the report's
// estimated share) plus a quarter of the room left under the old
// generation's limit.
// A report worth a full collection before it is handed over: one that took
// more than a quarter of its budget, and is small enough to be in the young
// generation still (the estimate is of the order of the real size, so within
// four times what the young generation has room for now).
inline bool mayStillBeYoung(const ReportSpend& spend, uint64_t youngBytesNow) {
  return spend.large && static_cast<uint64_t>(spend.bytes) <= 4 * youngBytesNow;
}

inline uint64_t usedHeapAllowedAfterReport(uint64_t usedBytes, const ReportSpend& spend,
                                           uint32_t keptRecords, uint64_t limitBytes) {
  uint64_t keptBytes = 0;
  if (spend.records > 0 && spend.bytes > 0) {
    keptBytes = static_cast<uint64_t>(spend.bytes) / spend.records * keptRecords;
  }
  uint64_t host = usedBytes > keptBytes ? usedBytes - keptBytes : 0;
  if (host >= limitBytes) return host;
  return host + (limitBytes - host) / kHeapShareDivisor;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_REPORT_BUDGET_H_
