#ifndef NATIVE_EXT_MEMORY_PROFILING_SAMPLE_WATERMARK_H_
#define NATIVE_EXT_MEMORY_PROFILING_SAMPLE_WATERMARK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "native_ext/memory_profiling/scratch_array.h"
#include "native_ext/util/hash_table.h"

namespace native_ext {

// One heap sample as the bookkeeping sees it.
struct SampleFacts {
  uint64_t id;
  uint32_t nodeId;
  uint32_t bytes;  // size x count, modulo 2^32
};

// What a collect keeps of the profile it listed from: the highest sample id
// in it, its number of samples, and a bit filter of its samples.
//
// The engine numbers samples in the order it takes them, drops a sample when
// its object dies, never brings one back, and lists in a profile every sample
// it holds. So within one sampling run a sample of a later profile was in
// this one exactly when its id is at most this one's highest: that id alone
// tells the new samples apart, with no memory per sample.
//
// The filter and the count are there to notice a profile of another run (the
// engine's sampler restarted, numbering from 1 again), which the highest id
// would hide: within one run a sample at or below it is one of the last
// profile's samples with the same node and bytes, and there are at most as
// many of those as the last profile had.
struct SampleWatermark {
  uint64_t maxId;
  size_t count;
  ScratchArray<uint64_t> filter;
  size_t filterWords;  // a power of two; 0 when there is no filter
};

inline uint64_t sampleFactsHash(const SampleFacts& facts) {
  return splitMix64(facts.id ^
                    splitMix64((static_cast<uint64_t>(facts.nodeId) << 32) | facts.bytes));
}

struct SampleScan {
  size_t fresh;  // samples above the watermark
  bool newRun;   // the profile cannot follow the last one within one run
};

template <typename Samples, typename FactsOf>
SampleScan scanProfileSamples(const SampleWatermark& mark, const Samples& samples,
                              FactsOf factsOf) {
  SampleScan scan = {0, false};
  size_t below = 0;
  const uint64_t bitMask = mark.filterWords * 64 - 1;
  for (size_t i = 0; i < samples.size(); ++i) {
    SampleFacts facts = factsOf(samples[i]);
    if (facts.id > mark.maxId) {
      ++scan.fresh;
      continue;
    }
    ++below;
    if (mark.filterWords != 0) {
      uint64_t bit = sampleFactsHash(facts) & bitMask;
      if (((mark.filter.items[bit >> 6] >> (bit & 63)) & 1) == 0) scan.newRun = true;
    }
  }
  if (below > mark.count) scan.newRun = true;
  return scan;
}

// Eight filter bits per sample: a sample of another run passes for one of
// the last profile's with a chance of at most 1 in 8.
inline size_t sampleFilterWords(size_t samples) {
  size_t words = 1;
  while (words * 8 < samples && words < (SIZE_MAX >> 4)) words <<= 1;
  return words;
}

// Makes mark describe this profile. Without room for the filter the next
// scan relies on the count alone.
template <typename Samples, typename FactsOf>
void rememberProfileSamples(SampleWatermark* mark, const Samples& samples, FactsOf factsOf) {
  size_t words = sampleFilterWords(samples.size());
  mark->filterWords = mark->filter.reserve(words) ? words : 0;
  if (mark->filterWords != 0) std::memset(mark->filter.items, 0, words * sizeof(uint64_t));
  const uint64_t bitMask = mark->filterWords * 64 - 1;
  uint64_t maxId = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SampleFacts facts = factsOf(samples[i]);
    if (facts.id > maxId) maxId = facts.id;
    if (mark->filterWords != 0) {
      uint64_t bit = sampleFactsHash(facts) & bitMask;
      mark->filter.items[bit >> 6] |= 1ull << (bit & 63);
    }
  }
  mark->maxId = maxId;
  mark->count = samples.size();
}

// Forgets the last profile: every sample of the next one is new.
inline void forgetProfileSamples(SampleWatermark* mark) {
  mark->maxId = 0;
  mark->count = 0;
  mark->filterWords = 0;
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_SAMPLE_WATERMARK_H_
