/*
 * Exercises an open-addressing hash table with two-bit bucket flags and separate key and value
 * arrays, used as a map and as a set. A put returns a bucket index and an outcome, and the caller
 * then writes the value there; a get returns bucketCount for an absent key. The first tests pin
 * exact bucket layouts and resize points, the next ones make chosen allocations fail, and the last
 * runs long random sequences beside std::unordered_map. Special hash functions force collisions,
 * so that probing and deleted marks can be predicted.
 */
#include "native_ext/util/hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

// Same shape as the per-context activation stacks: a plain record of 144 bytes.
struct Record {
  // The fields add up to 4 + 4 + 128 + 8 = 144 bytes without padding, which is what lets a test
  // compare whole records with memcmp.
  int32_t count;
  int32_t capacity;
  unsigned char bytes[128];
  uint64_t tail;
};

// The high bits pick the bucket, the low byte tells colliding keys apart.
struct HighBitsHash {
  uint32_t operator()(uint32_t k) const { return k >> 8; }
};

// Seven start buckets for any number of keys: long clusters that wrap.
struct ClusteringHash {
  uint32_t operator()(uint32_t k) const { return k % 7; }
};

using SampleMap = HashTable<uint64_t, uint64_t, Mix64Hash>;
using RecordMap = HashTable<uint32_t, Record, IdentityHash>;
using HashSet = HashTable<uint64_t, NoValue, Mix64Hash>;
using IdentityMap = HashTable<uint32_t, uint32_t, IdentityHash>;
using CollidingMap = HashTable<uint32_t, uint32_t, HighBitsHash>;
using ClusteredMap = HashTable<uint32_t, uint64_t, ClusteringHash>;

// A table comes from hashTableCreate and releases itself through destroy, so the owning pointer
// must call that instead of delete.
template <typename Table>
struct Destroy {
  void operator()(Table* t) const { t->destroy(); }
};
template <typename Table>
using Owned = std::unique_ptr<Table, Destroy<Table>>;

template <typename Table>
Owned<Table> makeTable() {
  Table* t = hashTableCreate<Table>();
  EXPECT_NE(t, nullptr);
  return Owned<Table>(t);
}

enum Flag : uint32_t { kLive = 0, kDeleted = 1, kEmpty = 2 };

// Reads the packed flags directly instead of through the table's own helpers. A word holds sixteen
// buckets of two bits: bucket 20 lies in word 1 at shift 8.
template <typename Table>
uint32_t flagOf(const Table& t, uint32_t i) {
  return (t.flags[i / 16] >> (2 * (i % 16))) & 3u;
}

template <typename Table>
uint32_t countFlags(const Table& t, uint32_t flag) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < t.bucketCount; ++i) n += flagOf(t, i) == flag;
  return n;
}

// The load limit is 77 percent, rounded to the nearest whole bucket in integers: 8 buckets give
// 666 / 100 = 6, and 16 give 1282 / 100 = 12.
uint32_t expectedBound(uint32_t buckets) { return (buckets * 77 + 50) / 100; }

// An empty table that already has `buckets` buckets (clear keeps them).
template <typename Table>
Owned<Table> emptyWithBuckets(uint32_t buckets) {
  Owned<Table> t = makeTable<Table>();
  // The second condition ends the loop if the table fails to grow, so the check below reports it
  // instead of the test hanging.
  for (uint32_t k = 1; t->bucketCount < buckets && k <= buckets; ++k) t->put(k << 8);
  EXPECT_EQ(t->bucketCount, buckets);
  t->clear();
  return t;
}

// Put, then fill the value: put may move the values array.
template <typename Table, typename Key, typename Value>
void putValue(Table& t, Key key, Value value) {
  PutResult r = t.put(key);
  ASSERT_NE(r.outcome, kPutFailed);
  t.values[r.index] = value;
}

class HashTableTest : public ::testing::Test {
 protected:
  // Failed assertions return early and can leave a failure armed; disarming here keeps it from
  // reaching the next test.
  void TearDown() override { failSystemAllocationAt(-1); }
};

TEST(HashFunctions, KnownAnswers) {
  struct Case {
    uint64_t key;
    uint32_t mixed;
  };
  // The key 1 << 33 has nothing in its low 32 bits, yet it must not hash to 0: the upper half of a
  // key has to count.
  const Case cases[] = {
      {0, 0},
      {1, 0x801},
      {1ull << 33, 0x1},
      {0xFFFFFFFFFFFFFFFFull, 0x7FFFF800},
      {0x0123456789ABCDEFull, 0xD755175C},
  };
  for (const Case& c : cases) EXPECT_EQ(Mix64Hash{}(c.key), c.mixed) << std::hex << c.key;
  EXPECT_EQ(IdentityHash{}(0x1FFFFFu), 0x1FFFFFu);
}

// Keys packed from a small node id and one of a few byte counts differ in
// few low bits: the start buckets must still spread.
TEST(HashFunctions, SplitMixSpreadsPackedKeys) {
  std::vector<bool> taken(4096);
  uint32_t distinct = 0;
  for (uint64_t node = 1; node <= 800; ++node) {
    for (uint64_t bytes : {1024ull, 1056ull}) {
      // Masking with 4095 picks a start bucket as a table of 4,096 buckets would.
      uint32_t bucket = SplitMixHash{}((node << 32) | bytes) & 4095u;
      if (!taken[bucket]) ++distinct;
      taken[bucket] = true;
    }
  }
  // 1,600 keys thrown at random into 4,096 buckets fill about 1,325.
  EXPECT_GT(distinct, 1250u);
  EXPECT_EQ(SplitMixHash{}(0), 0u);
}

TEST_F(HashTableTest, ReserveGrowsOnceToHoldTheCount) {
  Owned<IdentityMap> t = makeTable<IdentityMap>();
  ASSERT_TRUE(hashTableReserve(*t, 1000));
  // 1,024 buckets take just 788 entries, so a reserve for 1,000 must go to 2,048, whose bound is
  // 1,577.
  EXPECT_EQ(t->bucketCount, 2048u);
  EXPECT_GE(t->upperBound, 1000u);
  ASSERT_TRUE(hashTableReserve(*t, 1000));
  EXPECT_EQ(t->bucketCount, 2048u);
  // With the system refusing memory, the 1,000 puts can succeed only if the reserve made all the
  // room. The reserve for 2,000 exceeds the bound of 1,577, so it must fail and leave the table as
  // it is.
  failSystemAllocationAt(1, true);
  for (uint32_t k = 0; k < 1000; ++k) ASSERT_NE(t->put(k).outcome, kPutFailed) << k;
  EXPECT_FALSE(hashTableReserve(*t, 2000));
  EXPECT_EQ(t->bucketCount, 2048u);
  failSystemAllocationAt(-1);
  // Memory is available again here, so the refusal comes from the count: at 77 percent load, 2^31
  // keys would need 2^32 buckets, more than a 32-bit index can number.
  EXPECT_FALSE(hashTableReserve(*t, size_t{1} << 31));
  for (uint32_t k = 0; k < 1000; ++k) EXPECT_NE(t->get(k), t->bucketCount) << k;
}

TEST_F(HashTableTest, NeverUsedTableHasNothing) {
  Owned<SampleMap> t = makeTable<SampleMap>();
  EXPECT_EQ(t->bucketCount, 0u);
  EXPECT_EQ(t->upperBound, 0u);
  EXPECT_EQ(t->flags, nullptr);
  EXPECT_EQ(t->keys, nullptr);
  EXPECT_EQ(t->values, nullptr);
  EXPECT_EQ(t->get(42), 0u);
  EXPECT_EQ(t->get(42), t->bucketCount);
  // Without buckets, 0 is also the index of an absent key. Erase must reject it before reading the
  // flags, which are still null.
  t->erase(0);
  t->clear();
  EXPECT_EQ(t->liveCount, 0u);
  EXPECT_EQ(t->occupiedCount, 0u);
}

TEST_F(HashTableTest, GrowsWhenOccupancyReachesTheBound) {
  struct Size {
    uint32_t buckets, bound;
  };
  // Reaching a bound does not resize yet; the next new key does. Three keys fit 4 buckets, the
  // fourth moves the table to 8, and the seventh to 16.
  const Size sizes[] = {{4, 3}, {8, 6}, {16, 12}, {32, 25}, {64, 49}, {128, 99}, {256, 197}};
  Owned<IdentityMap> t = makeTable<IdentityMap>();
  uint32_t n = 0;
  for (const Size& s : sizes) {
    for (; n < s.bound; ++n) {
      // Multiplying by an odd constant modulo 2^32 gives different results for different n, so no
      // key repeats and each put must insert.
      PutResult r = t->put(n * 2654435761u);
      ASSERT_EQ(r.outcome, kPutInserted);
      t->values[r.index] = n;
      ASSERT_EQ(t->bucketCount, s.buckets) << "after put " << n + 1;
      ASSERT_EQ(t->upperBound, s.bound);
    }
  }
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = t->get(k * 2654435761u);
    ASSERT_NE(i, t->bucketCount);
    EXPECT_EQ(t->values[i], k);
  }
}

TEST_F(HashTableTest, PresentKeyKeepsItsValue) {
  Owned<SampleMap> t = makeTable<SampleMap>();
  PutResult first = t->put(7);
  ASSERT_EQ(first.outcome, kPutInserted);
  t->values[first.index] = 1234;
  // The outcome tells the caller that the bucket already holds a valid value, so it can leave the
  // 1234 alone.
  PutResult again = t->put(7);
  EXPECT_EQ(again.outcome, kPutPresent);
  EXPECT_EQ(again.index, first.index);
  EXPECT_EQ(t->values[again.index], 1234u);
  EXPECT_EQ(t->liveCount, 1u);
  EXPECT_EQ(t->occupiedCount, 1u);
}

TEST_F(HashTableTest, CollidingKeysTakeTriangularOffsets) {
  struct Case {
    uint32_t buckets, start;
    uint32_t expected[5];
  };
  // The steps between probes grow by one: from 2 they reach 2 + 1 = 3, 3 + 2 = 5, 5 + 3 = 8 and 8
  // + 4 = 12. From 13, the third probe is 16, which wraps to 0.
  const Case cases[] = {
      {16, 2, {2, 3, 5, 8, 12}},
      {16, 13, {13, 14, 0, 3, 7}},  // wraps around
      {32, 30, {30, 31, 1, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Owned<CollidingMap> t = emptyWithBuckets<CollidingMap>(c.buckets);
    for (uint32_t n = 0; n < 5; ++n) {
      PutResult r = t->put((c.start << 8) | n);
      EXPECT_EQ(r.outcome, kPutInserted);
      EXPECT_EQ(r.index, c.expected[n]);
    }
    for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(t->get((c.start << 8) | n), c.expected[n]);
  }
}

TEST_F(HashTableTest, PutTakesTheLastDeletedBucketOnItsWalk) {
  Owned<CollidingMap> t = emptyWithBuckets<CollidingMap>(16);
  auto key = [](uint32_t n) { return (5u << 8) | n; };
  for (uint32_t n = 0; n < 4; ++n) t->put(key(n));  // buckets 5, 6, 8, 11
  // Erasing lowers the live count but leaves a mark that still counts as occupied. If the bucket
  // became empty instead, the walk to key 3 in bucket 11 would stop too early.
  t->erase(t->get(key(0)));
  t->erase(t->get(key(2)));
  EXPECT_EQ(t->liveCount, 2u);
  EXPECT_EQ(t->occupiedCount, 4u);
  EXPECT_EQ(t->get(key(0)), t->bucketCount);
  EXPECT_EQ(t->get(key(3)), 11u);

  struct Step {
    uint32_t n, index;
    int outcome;
    uint32_t live, occupied;
  };
  // All these keys walk 5, 6, 8, 11, 15. A put must go on past deleted buckets, because the key
  // may lie further along, and falls back to a deleted one only after reaching the empty bucket
  // 15.
  const Step steps[] = {
      {3, 11, kPutPresent, 2, 4},       // found past both deleted buckets
      {4, 8, kPutReusedDeleted, 3, 4},  // 5 and 8 are deleted: the later one wins
      {5, 5, kPutReusedDeleted, 4, 4},
      {6, 15, kPutInserted, 5, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.n);
    PutResult r = t->put(key(s.n));
    EXPECT_EQ(r.index, s.index);
    EXPECT_EQ(r.outcome, s.outcome);
    EXPECT_EQ(t->liveCount, s.live);
    EXPECT_EQ(t->occupiedCount, s.occupied);
  }
}

TEST_F(HashTableTest, DeletedMarksTriggerRehashAtTheSameSize) {
  struct Case {
    uint32_t deleted, bucketsAfter;
  };
  // 12 occupied of 16: same size while 16 > 2 * live, else double.
  const Case cases[] = {{7, 16}, {5, 16}, {4, 32}, {0, 32}};
  // With 5 erased, 7 stay live and 16 > 14 keeps the size. With 4 erased, 8 stay live and 16 > 16
  // is false, so the table doubles.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    Owned<IdentityMap> t = emptyWithBuckets<IdentityMap>(16);
    for (uint32_t k = 100; k < 112; ++k) putValue(*t, k, k * 3);
    for (uint32_t k = 100; k < 100 + c.deleted; ++k) t->erase(t->get(k));
    ASSERT_EQ(t->occupiedCount, 12u);
    ASSERT_EQ(t->liveCount, 12 - c.deleted);

    // Occupancy stands at the bound of 12, so this put rebuilds the table first. The rebuild drops
    // the deleted marks, which is why occupied and live must agree afterwards.
    PutResult r = t->put(500);
    ASSERT_EQ(r.outcome, kPutInserted);
    t->values[r.index] = 1500;
    EXPECT_EQ(t->bucketCount, c.bucketsAfter);
    EXPECT_EQ(t->upperBound, expectedBound(c.bucketsAfter));
    EXPECT_EQ(t->liveCount, 13 - c.deleted);
    EXPECT_EQ(t->occupiedCount, t->liveCount);
    EXPECT_EQ(countFlags(*t, kDeleted), 0u);
    for (uint32_t k = 100; k < 112; ++k) {
      uint32_t i = t->get(k);
      if (k < 100 + c.deleted) {
        EXPECT_EQ(i, t->bucketCount) << k;
      } else {
        ASSERT_NE(i, t->bucketCount) << k;
        EXPECT_EQ(t->values[i], k * 3);
      }
    }
    EXPECT_EQ(t->values[t->get(500)], 1500u);
  }
}

// Old buckets [3, -, 2, 10] under the identity hash; an entry that lands on a
// bucket still waiting to move evicts it, which places 10 before 2 (moving
// them in bucket order would give 2 -> 2 and 10 -> 5).
TEST_F(HashTableTest, GrowthRehashesByEviction) {
  Owned<IdentityMap> t = makeTable<IdentityMap>();
  // In 4 buckets, 2 goes to bucket 2, 10 also starts at 2 and moves on to 3, and 3 finds its
  // bucket taken and wraps to 0.
  const uint32_t oldIndex[] = {2, 3, 0};
  const uint32_t keys[] = {2, 10, 3};
  for (int n = 0; n < 3; ++n) {
    PutResult r = t->put(keys[n]);
    ASSERT_EQ(r.index, oldIndex[n]);
    t->values[r.index] = keys[n] + 1000;
  }
  PutResult r = t->put(0);
  t->values[r.index] = 1000;
  ASSERT_EQ(t->bucketCount, 8u);
  struct Where {
    uint32_t key, index;
  };
  // Key 3 leaves old bucket 0 for bucket 3 and evicts 10. Key 10 goes to bucket 2 and evicts 2,
  // which then passes 2 and 3 and settles in 5. The new key 0 comes last, and the values must have
  // moved with their keys.
  for (Where w : {Where{0, 0}, Where{10, 2}, Where{3, 3}, Where{2, 5}}) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(t->get(w.key), w.index);
    EXPECT_EQ(t->values[w.index], w.key + 1000);
  }
}

TEST_F(HashTableTest, RecordsSurviveResizesByteForByte) {
  // Each field depends on the key, so a record that is mixed up, cut short or attached to the
  // wrong key fails the comparison.
  auto pattern = [](uint32_t key) {
    Record r;
    r.count = static_cast<int32_t>(key);
    r.capacity = ~static_cast<int32_t>(key);
    for (int i = 0; i < 128; ++i) r.bytes[i] = static_cast<unsigned char>(key * 31 + i);
    r.tail = 0x0123456789ABCDEFull ^ key;
    return r;
  };
  Owned<RecordMap> t = makeTable<RecordMap>();
  std::mt19937 rng(12345);
  std::vector<uint32_t> live;
  auto checkAll = [&] {
    for (uint32_t key : live) {
      uint32_t i = t->get(key);
      ASSERT_NE(i, t->bucketCount) << key;
      Record expected = pattern(key);
      ASSERT_EQ(std::memcmp(&t->values[i], &expected, sizeof(Record)), 0) << key;
    }
  };
  int growths = 0;
  int sameSizeRehashes = 0;
  for (int step = 0; step < 4000; ++step) {
    // Identity hashes of live objects: 1 .. 2^21 - 1.
    uint32_t key = 1 + rng() % ((1u << 21) - 1);
    uint32_t bucketsBefore = t->bucketCount;
    uint32_t occupiedBefore = t->occupiedCount;
    PutResult r = t->put(key);
    ASSERT_NE(r.outcome, kPutFailed);
    // A repeated random key already has its record and its place in the list; adding it again
    // would let a later erase go wrong.
    if (r.outcome != kPutPresent) {
      t->values[r.index] = pattern(key);
      live.push_back(key);
    }
    if (t->bucketCount != bucketsBefore) ++growths;
    // Occupancy falls during a put only when a rebuild discards deleted marks, so a drop at an
    // unchanged size reveals a rehash in place.
    if (t->bucketCount == bucketsBefore && t->occupiedCount < occupiedBefore) ++sameSizeRehashes;
    if (t->bucketCount != bucketsBefore || t->occupiedCount < occupiedBefore) checkAll();
    // Past 600 entries, churn: erase as much as is put.
    if (live.size() > 600) {
      size_t victim = rng() % live.size();
      t->erase(t->get(live[victim]));
      // Copying the last key over the victim removes it without shifting the rest; the order of
      // the list does not matter.
      live[victim] = live.back();
      live.pop_back();
    }
  }
  checkAll();
  // 512 buckets stop at 394 entries, so 600 live keys need 1,024. Getting there from an empty
  // table takes nine growths, counting the first to 4.
  EXPECT_GE(growths, 8);
  EXPECT_GT(sameSizeRehashes, 0);
}

TEST_F(HashTableTest, ClearKeepsStorageAndForgetsEveryKey) {
  Owned<SampleMap> t = makeTable<SampleMap>();
  for (uint64_t k = 1; k <= 50; ++k) putValue(*t, k << 20, k);
  // One deleted mark is left on purpose: clear must turn deleted buckets into empty ones as well
  // as the live ones.
  t->erase(t->get(3ull << 20));
  const uint32_t buckets = t->bucketCount;
  const uint32_t bound = t->upperBound;
  const uint32_t* flags = t->flags;
  const uint64_t* keys = t->keys;
  const uint64_t* values = t->values;

  t->clear();
  EXPECT_EQ(t->bucketCount, buckets);
  EXPECT_EQ(t->upperBound, bound);
  EXPECT_EQ(t->liveCount, 0u);
  EXPECT_EQ(t->occupiedCount, 0u);
  EXPECT_EQ(countFlags(*t, kEmpty), buckets);
  for (uint64_t k = 1; k <= 50; ++k) EXPECT_EQ(t->get(k << 20), buckets) << k;

  // Refilling up to the bound needs no allocation at all.
  failSystemAllocationAt(1, true);
  for (uint64_t k = 1; k <= bound; ++k) ASSERT_EQ(t->put(k).outcome, kPutInserted);
  EXPECT_EQ(t->flags, flags);
  EXPECT_EQ(t->keys, keys);
  EXPECT_EQ(t->values, values);
  // This key goes past the bound and needs new storage, which is refused; the index returned with
  // a failure equals bucketCount.
  PutResult r = t->put(bound + 1);
  EXPECT_EQ(r.outcome, kPutFailed);
  EXPECT_EQ(r.index, buckets);
}

// A table with 6 of 8 buckets taken needs to grow on the next new key; the
// failAt-th allocation of that growth fails.
template <typename Table>
void expectFailedGrowthChangesNothing(int failAt) {
  SCOPED_TRACE(failAt);
  Owned<Table> t = makeTable<Table>();
  std::vector<uint64_t> keys;
  for (uint64_t k = 11; keys.size() < 6; k += 13) {
    PutResult r = t->put(k);
    if constexpr (!Table::kIsSet) t->values[r.index] = k * 7;
    keys.push_back(k);
  }
  // The mark keeps occupancy at the bound of 6 while 5 keys stay live. As 8 > 10 is false, the
  // next put must grow the table, not rehash it in place.
  t->erase(t->get(keys[0]));
  ASSERT_EQ(t->bucketCount, 8u);
  const uint32_t* flags = t->flags;
  // Eight two-bit flags fit in the first word, so this one word records the state of the whole
  // table.
  const uint32_t flagWord = t->flags[0];
  std::vector<uint32_t> where;
  for (uint64_t k : keys) where.push_back(t->get(k));

  failSystemAllocationAt(failAt);
  PutResult r = t->put(1000);
  failSystemAllocationAt(-1);
  EXPECT_EQ(r.outcome, kPutFailed);
  EXPECT_EQ(r.index, 8u);
  EXPECT_EQ(t->bucketCount, 8u);
  EXPECT_EQ(t->upperBound, 6u);
  EXPECT_EQ(t->liveCount, 5u);
  EXPECT_EQ(t->occupiedCount, 6u);
  EXPECT_EQ(t->flags, flags);
  EXPECT_EQ(t->flags[0], flagWord);
  EXPECT_EQ(t->get(1000), 8u);
  for (size_t n = 0; n < keys.size(); ++n) {
    EXPECT_EQ(t->get(keys[n]), where[n]);
    if constexpr (!Table::kIsSet) {
      // The first key was erased, so its recorded index is bucketCount, one past the end of the
      // values.
      if (n > 0) {
        EXPECT_EQ(t->values[where[n]], keys[n] * 7);
      }
    }
  }

  // The failure was armed for one allocation only. The same put must now succeed and carry the
  // five remaining keys over.
  r = t->put(1000);
  EXPECT_EQ(r.outcome, kPutInserted);
  for (size_t n = 1; n < keys.size(); ++n) EXPECT_NE(t->get(keys[n]), t->bucketCount);
}

TEST_F(HashTableTest, FailedGrowthReturnsMinusOneAndKeepsEveryEntry) {
  expectFailedGrowthChangesNothing<SampleMap>(1);  // flags
  expectFailedGrowthChangesNothing<SampleMap>(2);  // keys
  expectFailedGrowthChangesNothing<SampleMap>(3);  // values
  // Sets have no values array, so there are two allocations to fail instead of three.
  expectFailedGrowthChangesNothing<HashSet>(1);
  expectFailedGrowthChangesNothing<HashSet>(2);
}

TEST_F(HashTableTest, FailedFirstPutLeavesTheTableWithoutBuckets) {
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    Owned<SampleMap> t = makeTable<SampleMap>();
    // Armed after the table was created, so the count begins at the arrays of the first put and
    // not at the header.
    failSystemAllocationAt(failAt);
    PutResult r = t->put(9);
    failSystemAllocationAt(-1);
    EXPECT_EQ(r.outcome, kPutFailed);
    EXPECT_EQ(r.index, 0u);
    EXPECT_EQ(t->bucketCount, 0u);
    EXPECT_EQ(t->get(9), 0u);
    EXPECT_EQ(t->put(9).outcome, kPutInserted);
  }
}

TEST_F(HashTableTest, FailedSameSizeRehashKeepsDeletedMarks) {
  Owned<IdentityMap> t = emptyWithBuckets<IdentityMap>(16);
  for (uint32_t k = 0; k < 12; ++k) t->put(k);
  for (uint32_t k = 0; k < 8; ++k) t->erase(t->get(k));
  // Four live keys in 16 buckets call for a rehash at the same size, which still needs an
  // allocation. When it is refused, the eight marks must stay, because the old layout remains in
  // use.
  failSystemAllocationAt(1);
  EXPECT_EQ(t->put(99).outcome, kPutFailed);
  failSystemAllocationAt(-1);
  EXPECT_EQ(t->occupiedCount, 12u);
  EXPECT_EQ(countFlags(*t, kDeleted), 8u);
  for (uint32_t k = 8; k < 12; ++k) EXPECT_EQ(t->get(k), k);
}

TEST_F(HashTableTest, SetsNeverAllocateValues) {
  Owned<HashSet> t = makeTable<HashSet>();
  for (uint64_t k = 1; k <= 6; ++k) t->put(k * 0x9E3779B97F4A7C15ull);
  ASSERT_EQ(t->bucketCount, 8u);
  // Growth of a set asks for flags and keys only: a third request would fail.
  failSystemAllocationAt(3);
  EXPECT_EQ(t->put(7 * 0x9E3779B97F4A7C15ull).outcome, kPutInserted);
  failSystemAllocationAt(-1);
  EXPECT_EQ(t->bucketCount, 16u);
  EXPECT_EQ(t->values, nullptr);
}

TEST_F(HashTableTest, CreateReturnsNullWhenTheHeaderCannotBeAllocated) {
  failSystemAllocationAt(1);
  EXPECT_EQ(hashTableCreate<SampleMap>(), nullptr);
  // The single failure is used up by the call above, so creation works again without disarming it.
  Owned<HashSet> set = makeTable<HashSet>();
  EXPECT_NE(set, nullptr);
}

TEST_F(HashTableTest, EraseIgnoresAnythingButALiveBucket) {
  Owned<IdentityMap> t = makeTable<IdentityMap>();
  t->put(1);
  t->put(2);
  t->erase(t->get(77));  // absent: bucketCount
  t->erase(3);           // empty bucket
  EXPECT_EQ(t->liveCount, 2u);
  // The second erase meets a deleted bucket and must not lower the live count again. Occupancy
  // stays at 2, since the mark still takes up the bucket.
  t->erase(1);
  t->erase(1);  // already deleted
  EXPECT_EQ(t->liveCount, 1u);
  EXPECT_EQ(t->occupiedCount, 2u);
  EXPECT_EQ(t->get(1), t->bucketCount);
  EXPECT_EQ(t->get(2), 2u);
}

TEST_F(HashTableTest, ForEachLiveVisitsLiveBucketsInOrder) {
  // 4 buckets share one flag word with 12 unused slots; 64 buckets span four
  // words, with live buckets at word edges and a fully dead word between.
  struct Case {
    uint32_t buckets;
    std::vector<uint32_t> live, erased;
  };
  const Case cases[] = {
      {4, {0, 1, 3}, {1}},
      {4, {3}, {}},
      {64, {0, 15, 16, 20, 31, 47, 48, 63}, {16, 20, 31}},
      {64, {63}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buckets);
    Owned<IdentityMap> t = emptyWithBuckets<IdentityMap>(c.buckets);
    for (uint32_t k : c.live) ASSERT_EQ(t->put(k).index, k);  // identity: key k sits in bucket k
    // Erase takes a bucket index, not a key; the two are equal here because of the layout checked
    // just above.
    for (uint32_t k : c.erased) t->erase(k);
    std::vector<uint32_t> expected;
    for (uint32_t k : c.live) {
      if (std::find(c.erased.begin(), c.erased.end(), k) == c.erased.end()) expected.push_back(k);
    }
    std::vector<uint32_t> visited;
    t->forEachLive([&](uint32_t i) {
      visited.push_back(i);
      // Erasing the bucket being visited must not make the walk skip or repeat a neighbour, even
      // when both share one flag word.
      t->erase(i);
    });
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(t->liveCount, 0u);
  }
  Owned<IdentityMap> none = makeTable<IdentityMap>();
  none->forEachLive(
      [](uint32_t) { ADD_FAILURE() << "a table without buckets has no live bucket"; });
}

// Checks the rules that hold between operations: a power-of-two size of at least 4, counts that
// match the flags, and live entries that agree with the model.
template <typename Table>
void expectConsistent(const Table& t, const std::unordered_map<uint64_t, uint64_t>& model) {
  ASSERT_EQ(t.liveCount, model.size());
  if (t.bucketCount == 0) {
    ASSERT_EQ(t.occupiedCount, 0u);
    return;
  }
  ASSERT_GE(t.bucketCount, 4u);
  ASSERT_EQ(t.bucketCount & (t.bucketCount - 1), 0u);
  ASSERT_EQ(t.upperBound, expectedBound(t.bucketCount));
  ASSERT_LE(t.occupiedCount, t.upperBound);
  // Occupancy is at most the bound and the bound is below the size, so at least one bucket is
  // empty and the walk for an absent key can end.
  ASSERT_LT(t.upperBound, t.bucketCount);
  uint32_t live = 0, deleted = 0;
  for (uint32_t i = 0; i < t.bucketCount; ++i) {
    uint32_t flag = flagOf(t, i);
    ASSERT_NE(flag, 3u) << i;
    if (flag == kDeleted) ++deleted;
    if (flag != kLive) continue;
    ++live;
    auto it = model.find(t.keys[i]);
    ASSERT_NE(it, model.end()) << "stray key " << t.keys[i];
    if constexpr (!Table::kIsSet) {
      ASSERT_EQ(t.values[i], it->second);
    }
  }
  ASSERT_EQ(live, t.liveCount);
  ASSERT_EQ(t.occupiedCount, live + deleted);
  if constexpr (Table::kIsSet) {
    ASSERT_EQ(t.values, nullptr);
  }
}

// How often a run took the paths it is meant to check.
struct Paths {
  int reusedDeleted, sameSizeRehashes, growths;
};

// Random put/get/erase/sweep/clear against std::unordered_map, in phases
// that fill the table, drain it (deleted marks pile up) and churn.
template <typename Table>
void runDifferential(uint64_t seed, const std::vector<uint64_t>& pool, int steps, Paths& paths) {
  SCOPED_TRACE(seed);
  using Key = std::remove_pointer_t<decltype(Table::keys)>;
  Owned<Table> t = makeTable<Table>();
  std::unordered_map<uint64_t, uint64_t> model;
  std::mt19937_64 rng(seed);
  // Each phase draws from a window of the pool; moving windows retire keys
  // and bring new ones, which is what piles up deleted marks.
  size_t window = pool.size() / 4;
  size_t offset = 0;
  uint32_t putPercent = 50;
  // Captures by reference, so later changes of window and offset take effect in the same lambda.
  auto pick = [&] { return static_cast<Key>(pool[offset + rng() % window]); };
  auto setValue = [&](uint32_t index, uint64_t value) {
    if constexpr (!Table::kIsSet) t->values[index] = value;
    (void)index;
    (void)value;
  };

  int reused = 0, sameSizeRehashes = 0, growths = 0;
  for (int step = 0; step < steps; ++step) {
    if (step % 1500 == 0) {
      // The window runs from 4 to just under a quarter of the pool. A pool needs at least 20
      // entries, or this modulus would be zero or wrap around.
      window = 4 + rng() % (pool.size() / 4 - 4);
      offset = rng() % (pool.size() - window);
      const uint32_t bias[] = {15, 50, 85};
      putPercent = bias[rng() % 3];
    }
    // Of 10,000 values, 8,000 are shared by puts and erases: at 50 percent, puts take those below
    // 4,000 and erases the rest. Then come 1,900 lookups, 98 sweeps and 2 clears.
    uint32_t op = rng() % 10000;
    Key key = pick();
    if (op < putPercent * 80) {
      uint32_t bucketsBefore = t->bucketCount;
      uint32_t occupiedBefore = t->occupiedCount;
      // Must be read before the put, which may change both numbers. Below the bound the size has
      // to stay, and occupancy rises by one only for a key placed in an empty bucket.
      bool grows = occupiedBefore >= t->upperBound;
      PutResult r = t->put(key);
      ASSERT_NE(r.outcome, kPutFailed);
      ASSERT_LT(r.index, t->bucketCount);
      ASSERT_EQ(t->keys[r.index], key);
      if (!grows) {
        ASSERT_EQ(t->bucketCount, bucketsBefore);
        ASSERT_EQ(t->occupiedCount, occupiedBefore + (r.outcome == kPutInserted ? 1 : 0));
      } else if (t->bucketCount == bucketsBefore) {
        ++sameSizeRehashes;
      } else {
        ++growths;
      }
      reused += r.outcome == kPutReusedDeleted;
      auto it = model.find(key);
      if (it != model.end()) {
        ASSERT_EQ(r.outcome, kPutPresent);
        // Leaving half of the present keys alone tests that a repeated put keeps the stored value,
        // not just that a new write arrives.
        if (rng() % 2) {
          it->second = rng();
          setValue(r.index, it->second);
        }
      } else {
        ASSERT_TRUE(r.outcome == kPutInserted || r.outcome == kPutReusedDeleted);
        uint64_t value = rng();
        setValue(r.index, value);
        model[key] = value;
      }
    } else if (op < 8000) {
      uint32_t i = t->get(key);
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_EQ(i, t->bucketCount);
      } else {
        ASSERT_NE(i, t->bucketCount);
        ASSERT_EQ(t->keys[i], key);
        if constexpr (!Table::kIsSet) {
          ASSERT_EQ(t->values[i], it->second);
        }
      }
      // A quarter of the misses are erased too. They pass bucketCount as the index, which must
      // change nothing.
      if (it != model.end() || rng() % 4 == 0) {
        uint32_t occupied = t->occupiedCount;
        t->erase(i);
        model.erase(key);
        ASSERT_EQ(t->occupiedCount, occupied);
      }
    } else if (op < 9900) {
      uint32_t i = t->get(key);
      auto it = model.find(key);
      ASSERT_EQ(i == t->bucketCount, it == model.end());
      if (i != t->bucketCount) {
        ASSERT_EQ(t->keys[i], key);
        if constexpr (!Table::kIsSet) {
          ASSERT_EQ(t->values[i], it->second);
        }
      }
    } else if (op < 9998) {
      // Sweep in bucket order, erasing while iterating, as a stale-id pass
      // does; forEachLive must visit exactly the buckets a plain scan takes.
      std::vector<uint32_t> scanned;
      for (uint32_t i = 0; i < t->bucketCount; ++i) {
        if (t->isLive(i)) scanned.push_back(i);
      }
      std::vector<uint32_t> visited;
      // The salt shifts which remainder is erased, so sweeps do not keep removing the same third
      // of the keys.
      uint64_t salt = rng() % 3;
      t->forEachLive([&](uint32_t i) {
        visited.push_back(i);
        if ((t->keys[i] + salt) % 3 == 0) {
          model.erase(t->keys[i]);
          t->erase(i);
        }
      });
      ASSERT_EQ(visited, scanned);
    } else {
      uint32_t buckets = t->bucketCount;
      t->clear();
      model.clear();
      ASSERT_EQ(t->bucketCount, buckets);
    }
    expectConsistent(*t, model);
    // A fatal assertion inside a helper returns from that helper alone; without this check the run
    // would go on with a broken table.
    if (::testing::Test::HasFatalFailure()) return;
    // The check above goes from table to model. This one looks up the model's keys through get and
    // so finds an entry stored where its probe walk cannot reach it; the cost limits it to one
    // step in 64.
    if (step % 64 == 0) {
      for (const auto& [k, v] : model) {
        uint32_t i = t->get(static_cast<Key>(k));
        ASSERT_NE(i, t->bucketCount);
        ASSERT_EQ(t->keys[i], static_cast<Key>(k));
      }
    }
  }
  // Set only by a complete run. After an early return the counters stay zero, and the caller's
  // expectations fail as well.
  paths = {reused, sameSizeRehashes, growths};
}

TEST_F(HashTableTest, DifferentialAgainstUnorderedMap) {
  const uint64_t seed = 0x5EED0001;
  std::mt19937_64 rng(seed);
  // Heap sample ids run upward; trace id hashes are spread over 64 bits;
  // identity hashes lie in 1 .. 2^21 - 1.
  std::vector<uint64_t> ids, hashes, identities;
  // Where n is divisible by 3 the id is random; the other two thirds rise from 100001.
  for (uint64_t n = 0; n < 6000; ++n) ids.push_back(n % 3 ? 100000 + n : rng());
  for (int n = 0; n < 6000; ++n) hashes.push_back(rng());
  // These keys fit in 32 bits, so casting to the clustered map's narrower key type loses nothing
  // against the 64-bit model.
  for (int n = 0; n < 2400; ++n) identities.push_back(1 + rng() % ((1u << 21) - 1));

  Paths map{}, set{}, clustered{};
  runDifferential<SampleMap>(seed, ids, 40000, map);
  runDifferential<HashSet>(seed + 1, hashes, 40000, set);
  runDifferential<ClusteredMap>(seed + 2, identities, 40000, clustered);
  for (const Paths& p : {map, set, clustered}) {
    EXPECT_GT(p.reusedDeleted, 0);
    EXPECT_GT(p.growths, 0);
  }
  // Seven start buckets make every walk pass the same deleted buckets, so
  // they are reused before they can pile up; the spread hashes pile them up.
  EXPECT_GT(map.sameSizeRehashes, 0);
  EXPECT_GT(set.sameSizeRehashes, 0);
}

}  // namespace
}  // namespace native_ext
