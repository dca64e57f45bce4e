#ifndef NATIVE_EXT_UTIL_HASH_TABLE_H_
#define NATIVE_EXT_UTIL_HASH_TABLE_H_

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

// Open addressing over a power-of-two bucket count with triangular probing.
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
  static uint32_t flagWords(uint32_t count) { return count < 16 ? 1 : count >> 4; }
  static uint32_t boundFor(uint32_t count) {
    return static_cast<uint32_t>(static_cast<double>(count) * 0.77 + 0.5);
  }

  bool isLive(uint32_t i) const { return !isEither(flags, i); }

  uint32_t get(Key key) const {
    if (bucketCount == 0) return 0;
    uint32_t mask = bucketCount - 1;
    uint32_t start = Hash()(key) & mask;
    uint32_t i = start;
    uint32_t step = 0;
    while (!isEmpty(flags, i) && (isDeleted(flags, i) || keys[i] != key)) {
      i = (i + ++step) & mask;
      if (i == start) return bucketCount;
    }
    return isEither(flags, i) ? bucketCount : i;
  }

  PutResult put(Key key) {
    if (occupiedCount >= upperBound) {
      // Mostly deleted marks: rehash at the same size; otherwise double.
      uint32_t target = bucketCount > (liveCount << 1) ? bucketCount - 1 : bucketCount + 1;
      if (resize(target) < 0) return {bucketCount, kPutFailed};
    }
    uint32_t mask = bucketCount - 1;
    uint32_t i = Hash()(key) & mask;
    uint32_t target = i;
    if (!isEmpty(flags, i)) {
      // Every table keeps an empty bucket (growth happens before the bound),
      // so this walk ends at an empty bucket or at the key.
      uint32_t start = i;
      uint32_t lastDeleted = bucketCount;
      uint32_t step = 0;
      while (!isEmpty(flags, i) && (isDeleted(flags, i) || keys[i] != key)) {
        if (isDeleted(flags, i)) lastDeleted = i;
        i = (i + ++step) & mask;
        if (i == start) break;
      }
      if (isEmpty(flags, i) && lastDeleted != bucketCount) {
        target = lastDeleted;
      } else {
        target = i;
      }
    }
    if (isEmpty(flags, target)) {
      keys[target] = key;
      clearBoth(flags, target);
      ++liveCount;
      ++occupiedCount;
      return {target, kPutInserted};
    }
    if (isDeleted(flags, target)) {
      keys[target] = key;
      clearBoth(flags, target);
      ++liveCount;
      return {target, kPutReusedDeleted};
    }
    return {target, kPutPresent};
  }

  void erase(uint32_t index) {
    if (index != bucketCount && !isEither(flags, index)) {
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

  // Rehashes in place by eviction: no second key or value array is needed.
  int resize(uint32_t newCount) {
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

  void destroy() {
    systemRelease(keys);
    systemRelease(flags);
    if constexpr (!kIsSet) systemRelease(values);
    systemRelease(this);
  }
};

// A table with no buckets yet, or null when its header cannot be allocated.
template <typename Table>
Table* hashTableCreate() {
  return static_cast<Table*>(systemAllocateZeroed(sizeof(Table)));
}

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_HASH_TABLE_H_
