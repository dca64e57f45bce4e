#ifndef NATIVE_EXT_PROFILING_TIMELINE_H_
#define NATIVE_EXT_PROFILING_TIMELINE_H_

#include <cstdint>

#include "native_ext/profiling/activation.h"

namespace native_ext {

struct Profiler;
struct TimelineChunk;

constexpr int64_t kBucketWidthNs = 100000000;
constexpr int64_t kBucketsPerChunk = 384;
constexpr int64_t kActivationsPerPage = 64;

// One page of a 100 ms bucket: the head page lives in its chunk, overflow
// pages come singly from the arena and repeat the head's position fields.
// The head also remembers the bucket's last page: a busy bucket holds
// thousands of pages, and walking them on every filing made each filing
// cost as much as all the filings before it.
struct TimelineBucket {
  Activation activations[kActivationsPerPage];
  int64_t count;
  int32_t indexInChunk;
  TimelineChunk* chunk;
  TimelineBucket* next;
  TimelineBucket* last;  // head page only; none while the head is the last page
};

// 384 bucket head pages, 38.4 s of a run.
struct TimelineChunk {
  TimelineBucket buckets[kBucketsPerChunk];
  TimelineChunk* next;
};

TimelineChunk* newTimelineChunk(Profiler* profiler);
int64_t bucketIndex(const Profiler* profiler, int64_t t);
// Head page of bucket n, extending the chunk chain as needed; none when n is
// negative, when there is no timeline, or when the arena is exhausted.
TimelineBucket* bucketAt(Profiler* profiler, int64_t n);
// Head page of bucket n if the chain already reaches it, else none; never
// allocates.
const TimelineBucket* existingBucketAt(const Profiler* profiler, int64_t n);
// bucket is a head page, as bucketAt returns it.
void appendActivation(Profiler* profiler, TimelineBucket* bucket, const Activation& activation);
void fileActivation(Profiler* profiler, const Activation& activation);

// Which of two activations that cover the same time a lookup answers with:
// the later start (the innermost of nested contexts), and among equal starts
// the one filed first into the bucket. position is the filing position.
constexpr bool winsOver(int64_t startNs, int64_t position, int64_t bestStartNs,
                        int64_t bestPosition) {
  return startNs > bestStartNs || (startNs == bestStartNs && position < bestPosition);
}

// The covering activation that winsOver every other in t's bucket, or none.
// Never allocates: a bucket the chain does not reach holds nothing.
const Activation* findActivation(const Profiler* profiler, int64_t t);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_TIMELINE_H_
