#ifndef NATIVE_EXT_MEMORY_PROFILING_SAMPLE_GENERATION_MAP_H_
#define NATIVE_EXT_MEMORY_PROFILING_SAMPLE_GENERATION_MAP_H_

#include <cstddef>
#include <cstdint>

#include "native_ext/util/hash_table.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {

// Heap sample id -> generation of the latest collect whose profile held it.
using SampleGenerationMap = HashTable<uint64_t, uint64_t, Mix64Hash>;

// Slot of a sample whose id the map does not hold. Bucket indexes stay below
// 2^31, so this is never one.
constexpr uint32_t kNewSample = UINT32_MAX;

// Per sample of the profile being collected, the bucket of its id or
// kNewSample. Kept between collects, so it only grows with the profile.
struct SampleSlots {
  uint32_t* slots;
  size_t capacity;

  bool reserve(size_t count) {
    if (count <= capacity) return true;
    size_t target = capacity + capacity / 2 > count ? capacity + capacity / 2 : count;
    if (target > SIZE_MAX / sizeof(uint32_t)) return false;
    void* grown = systemReallocate(slots, target * sizeof(uint32_t));
    if (grown == nullptr) return false;
    slots = static_cast<uint32_t*>(grown);
    capacity = target;
    return true;
  }
};

// The read-only half of a collect: looks every id up once and fills slots.
// Returns how many samples are new.
template <typename Samples, typename IdOf>
size_t findProfileSamples(const SampleGenerationMap& map, const Samples& samples, IdOf idOf,
                          uint32_t* slots) {
  size_t fresh = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t index = map.get(idOf(samples[i]));
    if (index == map.bucketCount) {
      index = kNewSample;
      ++fresh;
    }
    slots[i] = index;
  }
  return fresh;
}

// The committing half, with the slots found for the same samples on the
// unchanged map: leaves the map holding exactly these ids, stamped with
// generation, which must exceed every generation stored so far. An id the map
// cannot grow for is not remembered, so the next profile reports it again.
// Held ids are restamped in place before any put can move them; a profile
// with nothing new therefore allocates nothing.
template <typename Samples, typename IdOf>
void rememberProfileSamples(SampleGenerationMap& map, const Samples& samples, IdOf idOf,
                            const uint32_t* slots, uint64_t generation) {
  uint32_t stamped = 0;
  bool anyNew = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t index = slots[i];
    if (index == kNewSample) {
      anyNew = true;
    } else if (map.values[index] != generation) {  // not a repeated id
      map.values[index] = generation;
      ++stamped;
    }
  }
  for (size_t i = 0; anyNew && i < samples.size(); ++i) {
    if (slots[i] != kNewSample) continue;
    PutResult put = map.put(idOf(samples[i]));
    if (put.outcome == kPutFailed) continue;
    if (put.outcome == kPutPresent && map.values[put.index] == generation) continue;
    map.values[put.index] = generation;
    ++stamped;
  }
  // Every live entry not stamped now belongs to an older profile.
  if (map.liveCount == stamped) return;
  map.forEachLive([&](uint32_t i) {
    if (map.values[i] != generation) map.erase(i);
  });
}

}  // namespace native_ext

#endif  // NATIVE_EXT_MEMORY_PROFILING_SAMPLE_GENERATION_MAP_H_
