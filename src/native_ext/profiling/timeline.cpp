/*
 * Files activations by the time they cover and finds the one that applies at a given moment. Time
 * since the run's start is cut into fixed-width buckets, whose head pages sit in a linked chain of
 * chunks and grow by overflow pages, all taken from the Profiler's arena. fileActivation copies an
 * activation into the buckets it touches, so findActivation has to search only one of them.
 */
#include "native_ext/profiling/timeline.h"

#include "native_ext/profiling/profiler.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/saturating.h"

namespace native_ext {

TimelineChunk* newTimelineChunk(Profiler* profiler) {
  void* memory = arenaAllocate(&profiler->arena, sizeof(TimelineChunk));
  if (memory == nullptr) return nullptr;
  TimelineChunk* chunk = static_cast<TimelineChunk*>(memory);
  // Only the position fields are set here. The counts and links are read later without having been
  // written, so the arena has to hand out zeroed memory.
  for (int32_t i = 0; i < kBucketsPerChunk; ++i) {
    chunk->buckets[i].indexInChunk = i;
    chunk->buckets[i].chunk = chunk;
  }
  return chunk;
}

// Division truncates towards zero: 250 ms after the start is bucket 2, but a time less than one
// bucket width before the start also gives 0, not -1.
int64_t bucketIndex(const Profiler* profiler, int64_t t) {
  // Sample times come from the engine: far from the run's start the
  // difference would overflow.
  return saturatingSub(t, profiler->hrStartNanos) / kBucketWidthNs;
}

TimelineBucket* bucketAt(Profiler* profiler, int64_t n) {
  // There is no bucket before the run's start.
  if (n < 0 || profiler->timeline == nullptr) return nullptr;
  TimelineChunk* chunk = profiler->timeline;
  // Bucket 800 is two chunks on (800 / 384), at slot 32. Chunks linked before an allocation fails
  // stay in the chain.
  for (int64_t c = n / kBucketsPerChunk; c > 0; --c) {
    if (chunk->next == nullptr) {
      chunk->next = newTimelineChunk(profiler);
      if (chunk->next == nullptr) return nullptr;
    }
    chunk = chunk->next;
  }
  return &chunk->buckets[n % kBucketsPerChunk];
}

const TimelineBucket* existingBucketAt(const Profiler* profiler, int64_t n) {
  if (n < 0 || profiler->timeline == nullptr) return nullptr;
  const TimelineChunk* chunk = profiler->timeline;
  for (int64_t c = n / kBucketsPerChunk; c > 0 && chunk != nullptr; --c) chunk = chunk->next;
  return chunk != nullptr ? &chunk->buckets[n % kBucketsPerChunk] : nullptr;
}

void appendActivation(Profiler* profiler, TimelineBucket* bucket, const Activation& activation) {
  TimelineBucket* page = bucket->last != nullptr ? bucket->last : bucket;
  if (page->count == kActivationsPerPage) {
    void* memory = arenaAllocate(&profiler->arena, sizeof(TimelineBucket));
    // With the arena exhausted, the activation is dropped for this bucket and the pages already
    // filed stay intact.
    if (memory == nullptr) return;
    TimelineBucket* overflow = static_cast<TimelineBucket*>(memory);
    overflow->indexInChunk = page->indexInChunk;
    overflow->chunk = page->chunk;
    page->next = overflow;
    bucket->last = overflow;
    page = overflow;
  }
  page->activations[page->count++] = activation;
}

void fileActivation(Profiler* profiler, const Activation& activation) {
  int64_t first = bucketIndex(profiler, activation.startNs);
  int64_t last = bucketIndex(profiler, activation.endNs);
  // An activation opened before the run's start (a collect that got no
  // profile moves the start forward) is filed from bucket 0 on; one that
  // also ended before bucket 0 can cover no sample of the run.
  if (last < 0) return;
  if (first < 0) first = 0;
  // An end earlier than the start still files the activation once, in its first bucket.
  if (last < first) last = first;
  for (int64_t n = first; n <= last; ++n) {
    TimelineBucket* bucket = bucketAt(profiler, n);
    if (bucket != nullptr) appendActivation(profiler, bucket, activation);
  }
}

const Activation* findActivation(const Profiler* profiler, int64_t t) {
  const TimelineBucket* page = existingBucketAt(profiler, bucketIndex(profiler, t));
  const Activation* best = nullptr;
  int64_t bestPosition = 0;
  // position runs on across pages, so it reflects filing order within the bucket. For t = 250, an
  // activation covering 200 to 300 beats one covering 100 to 400, whichever was filed first.
  for (int64_t position = 0; page != nullptr; page = page->next) {
    for (int64_t i = 0; i < page->count; ++i, ++position) {
      const Activation& a = page->activations[i];
      if (a.startNs <= t && t <= a.endNs &&
          (best == nullptr || winsOver(a.startNs, position, best->startNs, bestPosition))) {
        best = &a;
        bestPosition = position;
      }
    }
  }
  return best;
}

}  // namespace native_ext
