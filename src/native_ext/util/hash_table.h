#ifndef NATIVE_EXT_UTIL_HASH_TABLE_H_
#define NATIVE_EXT_UTIL_HASH_TABLE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "native_ext/util/system_alloc.h"

namespace native_ext {

// Value type of a table that is a set: no values array is ever allocated.
struct NoValue {};

// 64-bit keys: fold the high half into the low bits that pick the bucket.
struct Mix64Hash {
  uint32_t operator()(uint64_t k) const { return static_cast<uint32_t>((k >> 33) ^ k ^ (k << 11)); }
};

// SplitMix64's finaliser: every bit of x reaches every bit of the result.
inline uint64_t splitMix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// 64-bit keys made of packed fields, whose low bits alone vary too little.
struct SplitMixHash {
  uint32_t operator()(uint64_t k) const { return static_cast<uint32_t>(splitMix64(k)); }
};

// Keys that are already well spread (identity hashes).
struct IdentityHash {
  uint32_t operator()(uint32_t k) const { return k; }
};

enum PutOutcome : int {
  kPutFailed = -1,       // growth needed and an allocation failed; nothing changed
  kPutPresent = 0,       // key was there; its value is untouched
  kPutInserted = 1,      // key went into an empty bucket
  kPutReusedDeleted = 2  // key went into a bucket marked deleted
};

struct PutResult {
  uint32_t index;
  int outcome;
};

// Open addressing over a power-of-two bucket count with triangular probing:
// the offsets 0, 1, 3, 6, 10, ... from the start bucket visit every bucket of
// a power-of-two table before one repeats.
// Two flag bits per bucket (16 buckets per 32-bit word): 2 = empty, 1 =
// deleted, 0 = live. Keys and values are plain byte-copyable records that
// move on resize, so nobody keeps a pointer into `values` across a put.
template <typename Key, typename Value, typename Hash>
struct HashTable {
  static constexpr bool kIsSet = std::is_same_v<Value, NoValue>;
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

  uint32_t bucketCount;
  uint32_t liveCount;
  uint32_t occupiedCount;
  uint32_t upperBound;
  uint32_t* flags;
  Key* keys;
  Value* values;

  static uint32_t flagBits(const uint32_t* f, uint32_t i) {
    return (f[i >> 4] >> ((i & 15u) << 1)) & 3u;
  }
  static bool isEmpty(const uint32_t* f, uint32_t i) { return (flagBits(f, i) & 2u) != 0; }
  static bool isDeleted(const uint32_t* f, uint32_t i) { return (flagBits(f, i) & 1u) != 0; }
  static bool isEither(const uint32_t* f, uint32_t i) { return flagBits(f, i) != 0; }
  static void setDeleted(uint32_t* f, uint32_t i) { f[i >> 4] |= 1u << ((i & 15u) << 1); }
  static void clearEmpty(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(2u << ((i & 15u) << 1)); }
  static void clearBoth(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(3u << ((i & 15u) << 1)); }
  // One bit per live bucket (both flag bits clear), at the bucket's low bit.
  static uint32_t liveMask(uint32_t word) { return ~(word | (word >> 1)) & 0x55555555u; }
  static uint32_t flagWords(uint32_t count) { return count < 16 ? 1 : count >> 4; }
  static uint32_t boundFor(uint32_t count) {
    return static_cast<uint32_t>(static_cast<double>(count) * 0.77 + 0.5);
  }

  bool isLive(uint32_t i) const { return !isEither(flags, i); }

  // Calls fn(index) for every live bucket in bucket order; fn may erase the
  // bucket it is given and must not change the table otherwise. Works a flag
  // word (16 buckets) at a time, so a sweep pays per live entry, not per
  // bucket. Slots past bucketCount in a table's only word are never live.
  template <typename Fn>
  void forEachLive(Fn&& fn) {
    const uint32_t words = bucketCount == 0 ? 0 : flagWords(bucketCount);
    for (uint32_t w = 0; w < words; ++w) {
      for (uint32_t live = liveMask(flags[w]); live != 0; live &= live - 1) {
        fn((w << 4) + (static_cast<uint32_t>(std::countr_zero(live)) >> 1));
      }
    }
  }

  // Each probe reads its bucket's two flag bits once; the key is read only
  // for a live bucket.
  uint32_t get(Key key) const {
    if (bucketCount == 0) return 0;
    const uint32_t mask = bucketCount - 1;
    const uint32_t start = Hash()(key) & mask;
    uint32_t i = start;
    for (uint32_t step = 1;; ++step) {
      const uint32_t f = flagBits(flags, i);
      if (f == 0) {
        if (keys[i] == key) return i;
      } else if (f & 2u) {
        return bucketCount;
      }
      i = (i + step) & mask;
      if (i == start) return bucketCount;
    }
  }

  PutResult put(Key key) {
    if (occupiedCount >= upperBound && makeRoom() < 0) return {bucketCount, kPutFailed};
    const uint32_t mask = bucketCount - 1;
    const uint32_t start = Hash()(key) & mask;
    uint32_t i = start;
    uint32_t f = flagBits(flags, i);
    if ((f & 2u) == 0) {
      // Every table keeps an empty bucket (growth happens before the bound),
      // so this walk ends at an empty bucket or at the key. A key that is
      // present lies before the first empty bucket, so the remembered deleted
      // bucket is only taken once the walk has ruled the key out.
      uint32_t lastDeleted = bucketCount;
      for (uint32_t step = 1;; ++step) {
        if (f == 0) {
          if (keys[i] == key) return {i, kPutPresent};
        } else {
          lastDeleted = i;
        }
        i = (i + step) & mask;
        if (i == start) break;
        f = flagBits(flags, i);
        if (f & 2u) break;
      }
      if (lastDeleted != bucketCount) {
        keys[lastDeleted] = key;
        clearBoth(flags, lastDeleted);
        ++liveCount;
        return {lastDeleted, kPutReusedDeleted};
      }
      if ((f & 2u) == 0) return {bucketCount, kPutFailed};  // no empty bucket: unreachable
    }
    keys[i] = key;
    clearBoth(flags, i);
    ++liveCount;
    ++occupiedCount;
    return {i, kPutInserted};
  }

  void erase(uint32_t index) {
    if (index < bucketCount && !isEither(flags, index)) {
      setDeleted(flags, index);
      --liveCount;
    }
  }

  void clear() {
    if (flags == nullptr) return;
    std::memset(flags, 0xAA, sizeof(uint32_t) * flagWords(bucketCount));
    liveCount = 0;
    occupiedCount = 0;
  }

  // The rare growth step, kept apart from the probe walk that every put runs.
  int makeRoom() {
    // Mostly deleted marks: rehash at the same size; otherwise double.
    return resize(bucketCount > (liveCount << 1) ? bucketCount - 1 : bucketCount + 1);
  }

  // Rehashes in place by eviction: no second key or value array is needed.
  int resize(uint32_t newCount) {
    // Past 2^31 the rounding below would wrap to 0.
    if (newCount > (1u << 31)) return -1;
    if (newCount > 0) {
      --newCount;
      newCount |= newCount >> 1;
      newCount |= newCount >> 2;
      newCount |= newCount >> 4;
      newCount |= newCount >> 8;
      newCount |= newCount >> 16;
      ++newCount;
    }
    if (newCount < 4) newCount = 4;
    uint32_t newBound = boundFor(newCount);
    size_t flagBytes = sizeof(uint32_t) * flagWords(newCount);
    uint32_t* newFlags = static_cast<uint32_t*>(systemAllocate(flagBytes));
    if (newFlags == nullptr) return -1;
    std::memset(newFlags, 0xAA, flagBytes);
    if (newCount > bucketCount) {
      Key* newKeys = static_cast<Key*>(systemReallocate(keys, sizeof(Key) * newCount));
      if (newKeys == nullptr) {
        systemRelease(newFlags);
        return -1;
      }
      keys = newKeys;
      if constexpr (!kIsSet) {
        Value* newValues = static_cast<Value*>(systemReallocate(values, sizeof(Value) * newCount));
        if (newValues == nullptr) {
          systemRelease(newFlags);
          return -1;
        }
        values = newValues;
      }
    }
    uint32_t newMask = newCount - 1;
    for (uint32_t j = 0; j < bucketCount; ++j) {
      if (isEither(flags, j)) continue;
      Key key = keys[j];
      Value value{};
      if constexpr (!kIsSet) value = values[j];
      setDeleted(flags, j);  // moved out
      for (;;) {
        uint32_t i = Hash()(key) & newMask;
        uint32_t step = 0;
        while (!isEmpty(newFlags, i)) i = (i + ++step) & newMask;
        clearEmpty(newFlags, i);
        if (i < bucketCount && !isEither(flags, i)) {
          // Evict the entry still waiting there and go on placing it.
          Key evictedKey = keys[i];
          keys[i] = key;
          key = evictedKey;
          if constexpr (!kIsSet) {
            Value evictedValue = values[i];
            values[i] = value;
            value = evictedValue;
          }
          setDeleted(flags, i);
        } else {
          keys[i] = key;
          if constexpr (!kIsSet) values[i] = value;
          break;
        }
      }
    }
    systemRelease(flags);
    flags = newFlags;
    bucketCount = newCount;
    occupiedCount = liveCount;
    upperBound = newBound;
    return 0;
  }

  // Frees the arrays of a table that lives inside another record; it is
  // then empty and unsized, as a zeroed table is.
  void releaseArrays() {
    systemRelease(keys);
    systemRelease(flags);
    if constexpr (!kIsSet) systemRelease(values);
    *this = HashTable{};
  }

  void destroy() {
    releaseArrays();
    systemRelease(this);
  }
};

// Grows table at once to hold count live entries below its growth bound: one
// rehash instead of a doubling per power of two on the way. False when that
// fails or count is past the largest table; puts then grow it themselves.
template <typename Table>
bool hashTableReserve(Table& table, size_t count) {
  if (count <= table.upperBound) return true;
  double buckets = static_cast<double>(count) / 0.77 + 1.0;
  if (buckets > static_cast<double>(1u << 31)) return false;
  return table.resize(static_cast<uint32_t>(buckets)) == 0;
}

// A table with no buckets yet, or null when its header cannot be allocated.
template <typename Table>
Table* hashTableCreate() {
  return static_cast<Table*>(systemAllocateZeroed(sizeof(Table)));
}

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_HASH_TABLE_H_
