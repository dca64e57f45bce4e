// The hash tables against std::unordered_map and std::unordered_set: every
// put, get, erase (also while sweeping), clear and failed growth must leave
// the table holding exactly what the model holds, with its counts and bounds
// consistent. Keys are drawn so that they collide and cluster.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "native_ext/util/hash_table.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using fuzzing::FuzzInput;

// The two shapes the module uses: 64-bit keys with values and the mix hash
// (heap sample generations), 32-bit keys without values and no mixing at
// all, where equal low bits always collide (a trace-id set shape over the
// activation map's hash).
using Map = HashTable<uint64_t, uint64_t, Mix64Hash>;
using Set = HashTable<uint32_t, NoValue, IdentityHash>;

// Few distinct keys, so that puts meet present and erased keys; low bits
// shared, so that probes collide; now and then any 64-bit value.
uint64_t drawKey(FuzzInput& in) {
  uint8_t b = in.byte();
  uint64_t small = b & 31;
  switch (b >> 6) {
    case 0:
      return small;
    case 1:
      return small << 12;  // the same start bucket in any table below 4,096
    case 2:
      return small << 40 | 7;  // differ only in bits that the mix folds down
    default:
      return in.take<uint64_t>();
  }
}

template <typename Table>
struct Model;

template <>
struct Model<Map> {
  std::unordered_map<uint64_t, uint64_t> entries;
  static uint64_t keyOf(uint64_t k) { return k; }
  static uint64_t entryKey(const std::pair<const uint64_t, uint64_t>& e) { return e.first; }
  size_t size() const { return entries.size(); }
  bool has(uint64_t k) const { return entries.count(k) != 0; }
  void put(uint64_t k, uint64_t v) { entries[k] = v; }
  void erase(uint64_t k) { entries.erase(k); }
  void clear() { entries.clear(); }
  static void store(Map* t, uint32_t i, uint64_t v) { t->values[i] = v; }
  bool sameValue(const Map* t, uint32_t i, uint64_t k) const {
    return t->values[i] == entries.at(k);
  }
};

template <>
struct Model<Set> {
  std::unordered_set<uint32_t> entries;
  static uint32_t keyOf(uint64_t k) { return static_cast<uint32_t>(k); }
  static uint32_t entryKey(uint32_t e) { return e; }
  size_t size() const { return entries.size(); }
  bool has(uint32_t k) const { return entries.count(k) != 0; }
  void put(uint32_t k, uint64_t) { entries.insert(k); }
  void erase(uint32_t k) { entries.erase(k); }
  void clear() { entries.clear(); }
  static void store(Set*, uint32_t, uint64_t) {}
  bool sameValue(const Set*, uint32_t, uint32_t) const { return true; }
};

template <typename Table>
void checkShape(const Table* t, const Model<Table>& model) {
  FUZZ_CHECK(t->liveCount == model.size(), "liveCount %u, model %zu", t->liveCount, model.size());
  FUZZ_CHECK(t->occupiedCount >= t->liveCount, "occupied %u < live %u", t->occupiedCount,
             t->liveCount);
  if (t->bucketCount == 0) {
    FUZZ_CHECK(t->occupiedCount == 0, "no buckets but %u occupied", t->occupiedCount);
    return;
  }
  FUZZ_CHECK(t->bucketCount >= 4 && (t->bucketCount & (t->bucketCount - 1)) == 0, "bucket count %u",
             t->bucketCount);
  FUZZ_CHECK(t->upperBound == Table::boundFor(t->bucketCount), "bound %u for %u buckets",
             t->upperBound, t->bucketCount);
  // At least one empty bucket, or a walk for an absent key would not end.
  FUZZ_CHECK(t->occupiedCount < t->bucketCount, "occupied %u of %u", t->occupiedCount,
             t->bucketCount);
}

// Every model entry is found with its value, and a sweep sees exactly them.
template <typename Table>
void checkContents(Table* t, const Model<Table>& model) {
  for (const auto& entry : model.entries) {
    auto k = Model<Table>::entryKey(entry);
    uint32_t i = t->get(k);
    FUZZ_CHECK(i < t->bucketCount, "key %llu lost", static_cast<unsigned long long>(k));
    FUZZ_CHECK(t->keys[i] == k && t->isLive(i), "key %llu at a wrong bucket",
               static_cast<unsigned long long>(k));
    FUZZ_CHECK(model.sameValue(t, i, k), "value of key %llu changed",
               static_cast<unsigned long long>(k));
  }
  size_t seen = 0;
  t->forEachLive([&](uint32_t i) {
    FUZZ_CHECK(i < t->bucketCount && t->isLive(i), "sweep gave bucket %u", i);
    FUZZ_CHECK(model.has(t->keys[i]), "sweep found key %llu the model lacks",
               static_cast<unsigned long long>(t->keys[i]));
    ++seen;
  });
  FUZZ_CHECK(seen == model.size(), "sweep saw %zu of %zu", seen, model.size());
}

template <typename Table>
void run(FuzzInput& in) {
  Table* t = hashTableCreate<Table>();
  FUZZ_CHECK(t != nullptr, "no table");
  Model<Table> model;
  uint64_t nextValue = 1;
  while (!in.done()) {
    uint8_t op = in.byte() % 10;
    auto k = Model<Table>::keyOf(drawKey(in));
    switch (op) {
      case 0:
      case 1:
      case 2:
      case 3: {
        PutResult r = t->put(k);
        FUZZ_CHECK(r.outcome != kPutFailed, "put failed without a failing allocation");
        FUZZ_CHECK(r.index < t->bucketCount && t->keys[r.index] == k && t->isLive(r.index),
                   "put gave bucket %u of %u", r.index, t->bucketCount);
        FUZZ_CHECK((r.outcome == kPutPresent) == model.has(k), "outcome %d, model has it: %d",
                   r.outcome, static_cast<int>(model.has(k)));
        if (r.outcome != kPutPresent || op == 3) {
          Model<Table>::store(t, r.index, nextValue);
          model.put(k, nextValue++);
        }
        break;
      }
      case 4: {
        uint32_t i = t->get(k);
        FUZZ_CHECK((i < t->bucketCount) == model.has(k), "get %u of %u, model has it: %d", i,
                   t->bucketCount, static_cast<int>(model.has(k)));
        if (i < t->bucketCount) FUZZ_CHECK(model.sameValue(t, i, k), "value differs");
        break;
      }
      case 5:
      case 6:
        t->erase(t->get(k));
        model.erase(k);
        break;
      case 7: {
        // Erase while sweeping: every key whose low bits match, as the heap
        // collect drops dead samples during its pass.
        uint64_t pick = k & 3;
        std::vector<uint64_t> gone;
        t->forEachLive([&](uint32_t i) {
          if ((t->keys[i] & 3) == pick) {
            gone.push_back(t->keys[i]);
            t->erase(i);
          }
        });
        for (uint64_t g : gone) model.erase(Model<Table>::keyOf(g));
        break;
      }
      case 8:
        t->clear();
        model.clear();
        break;
      case 9: {
        // A growth whose n-th allocation fails changes nothing.
        failSystemAllocationAt(1 + in.below(3));
        uint32_t buckets = t->bucketCount;
        PutResult r = t->put(k);
        failSystemAllocationAt(-1);
        if (r.outcome == kPutFailed) {
          FUZZ_CHECK(r.index == t->bucketCount && t->bucketCount == buckets,
                     "failed put gave %u, buckets %u then %u", r.index, buckets, t->bucketCount);
          checkContents(t, model);
        } else if (r.outcome != kPutPresent) {
          Model<Table>::store(t, r.index, nextValue);
          model.put(k, nextValue++);
        }
        break;
      }
    }
    checkShape(t, model);
  }
  checkContents(t, model);
  t->destroy();
}

}  // namespace
}  // namespace native_ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  native_ext::fuzzing::FuzzInput in{data, size};
  if (in.byte() & 1) {
    native_ext::run<native_ext::Set>(in);
  } else {
    native_ext::run<native_ext::Map>(in);
  }
  return 0;
}
