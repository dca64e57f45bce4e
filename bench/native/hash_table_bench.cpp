// HashTable and Arena against the standard containers and malloc, on the
// access patterns of the heap sample map, the per-context activation map, the
// trace-id filter set and the per-run arena. Benchmarks are named
// workload/impl/size with impl "ours" or "std", so rows pair up by name.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native_ext/profiling/activation.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/hash_table.h"

namespace native_ext {
namespace {

// The per-context stack record: two inline activations and an arena pointer.
struct Stack {
  int32_t count;
  int32_t capacity;
  Activation inlineActivations[2];
  Activation* arenaActivations;
};

using SampleMap = HashTable<uint64_t, uint64_t, Mix64Hash>;
using ContextMap = HashTable<uint32_t, Stack, IdentityHash>;
using FilterSet = HashTable<uint64_t, NoValue, Mix64Hash>;

// Heap sample ids come from a counter and most samples die young, so the ids
// of a profile are sparse: gaps of 1 to 63. sampleId(x) for x past the
// profile are the ids of samples not taken yet, the misses of a collect.
uint64_t sampleId(uint64_t x) { return 1000 + 32 * x + ((x * 0x9E3779B97F4A7C15ull) >> 59); }

std::vector<uint64_t> sampleIds(size_t first, size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t j = 0; j < n; ++j) ids[j] = sampleId(first + j);
  return ids;
}

template <typename T>
std::vector<T> shuffled(std::vector<T> v, uint64_t seed) {
  std::shuffle(v.begin(), v.end(), std::mt19937_64(seed));
  return v;
}

std::vector<uint64_t> randomHashes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (uint64_t& x : v) x = rng();
  return v;
}

// The engine lists a profile's samples in no particular id order; `order`
// is that order as offsets into the profile's id range.
struct OursSamples {
  SampleMap* t = hashTableCreate<SampleMap>();
  ~OursSamples() { t->destroy(); }
  void set(uint64_t k, uint64_t v) {
    PutResult r = t->put(k);
    if (r.outcome != kPutFailed) t->values[r.index] = v;
  }
  bool contains(uint64_t k) const { return t->get(k) != t->bucketCount; }
  void sweep(uint64_t generation) {
    t->forEachLive([this, generation](uint32_t i) {
      if (t->values[i] != generation) t->erase(i);
    });
  }
  // One collect as described: get finds the new ids, then put stamps every
  // id with the generation, then the stale ones are swept out.
  size_t collect(uint64_t first, const std::vector<uint32_t>& order, uint64_t generation) {
    size_t fresh = 0;
    for (uint32_t offset : order) {
      uint64_t id = sampleId(first + offset);
      if (t->get(id) == t->bucketCount) ++fresh;
      set(id, generation);
    }
    sweep(generation);
    return fresh;
  }
  // The same result with one probe walk per id: put's outcome tells whether
  // the id was held, and only a failed put (which changes nothing) needs get.
  size_t collectPutFirst(uint64_t first, const std::vector<uint32_t>& order, uint64_t generation) {
    size_t fresh = 0;
    for (uint32_t offset : order) {
      uint64_t id = sampleId(first + offset);
      PutResult r = t->put(id);
      if (r.outcome == kPutFailed) {
        fresh += t->get(id) == t->bucketCount;
        continue;
      }
      fresh += r.outcome != kPutPresent;
      t->values[r.index] = generation;
    }
    sweep(generation);
    return fresh;
  }
};

struct StdSamples {
  std::unordered_map<uint64_t, uint64_t> m;
  void set(uint64_t k, uint64_t v) { m[k] = v; }
  bool contains(uint64_t k) const { return m.find(k) != m.end(); }
  size_t collect(uint64_t first, const std::vector<uint32_t>& order, uint64_t generation) {
    size_t fresh = 0;
    for (uint32_t offset : order) {
      auto [it, inserted] = m.try_emplace(sampleId(first + offset));
      fresh += inserted;
      it->second = generation;
    }
    std::erase_if(m, [generation](const auto& kv) { return kv.second != generation; });
    return fresh;
  }
  size_t collectPutFirst(uint64_t first, const std::vector<uint32_t>& order, uint64_t generation) {
    return collect(first, order, generation);
  }
};

template <typename Impl>
void sampleInsert(benchmark::State& state) {
  const std::vector<uint64_t> ids = shuffled(sampleIds(0, state.range(0)), 1);
  for (auto _ : state) {
    Impl impl;
    for (uint64_t id : ids) impl.set(id, id);
    benchmark::DoNotOptimize(impl);
  }
  state.SetItemsProcessed(state.iterations() * ids.size());
}

template <typename Impl>
void sampleLookup(benchmark::State& state, bool hits) {
  const size_t n = state.range(0);
  Impl impl;
  for (uint64_t id : sampleIds(0, n)) impl.set(id, id);
  const std::vector<uint64_t> probes = shuffled(sampleIds(hits ? 0 : n, n), 3);
  for (auto _ : state) {
    size_t found = 0;
    for (uint64_t p : probes) found += impl.contains(p);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * probes.size());
}

// Profiles of n live samples; each generation 10% of the oldest die and as
// many new ids appear. One iteration is one collect.
// Profiles of n live samples; each generation the oldest 10% die and as
// many new ids appear. One iteration is one collect.
template <typename Impl, bool kPutFirst>
void sampleCollect(benchmark::State& state) {
  const size_t n = state.range(0);
  const size_t churn = n / 10;
  std::vector<uint32_t> order(n);
  for (size_t j = 0; j < n; ++j) order[j] = static_cast<uint32_t>(j);
  order = shuffled(std::move(order), 4);
  Impl impl;
  uint64_t generation = 0;
  for (auto _ : state) {
    ++generation;
    uint64_t first = generation * churn;
    benchmark::DoNotOptimize(kPutFirst ? impl.collectPutFirst(first, order, generation)
                                       : impl.collect(first, order, generation));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Enter and exit of traced contexts: get-or-insert then push, pop then erase
// when the stack empties, around ~100 live contexts with random identity
// hashes in 1 .. 2^21 - 1.
struct ContextOp {
  uint32_t hash;
  bool enter;
};

std::vector<ContextOp> contextOps(size_t length, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ContextOp> ops;
  std::unordered_map<uint32_t, int> depth;
  std::vector<uint32_t> live;
  while (ops.size() < length) {
    uint64_t roll = rng() % 100;
    if (live.empty() || (live.size() < 100 && roll < 45) || roll < 30) {
      uint32_t h = 1 + rng() % ((1u << 21) - 1);
      if (depth[h]++ == 0) live.push_back(h);
      ops.push_back({h, true});
    } else if (roll < 40) {
      uint32_t h = live[rng() % live.size()];  // nested span on a live context
      ++depth[h];
      ops.push_back({h, true});
    } else {
      size_t at = rng() % live.size();
      uint32_t h = live[at];
      ops.push_back({h, false});
      if (--depth[h] == 0) {
        live[at] = live.back();
        live.pop_back();
      }
    }
  }
  // Close every context so that the sequence can repeat.
  for (uint32_t h : live) {
    while (depth[h]-- > 0) ops.push_back({h, false});
  }
  return ops;
}

struct OursContexts {
  ContextMap* t = hashTableCreate<ContextMap>();
  ~OursContexts() { t->destroy(); }
  void enter(uint32_t h, int64_t now) {
    uint32_t i = t->get(h);
    if (i == t->bucketCount) {
      PutResult r = t->put(h);
      if (r.outcome == kPutFailed) return;
      i = r.index;
      std::memset(&t->values[i], 0, sizeof(Stack));
      t->values[i].capacity = 2;
    }
    Stack& s = t->values[i];
    if (s.count < 2) s.inlineActivations[s.count].startNs = now;
    ++s.count;
  }
  void exit(uint32_t h) {
    uint32_t i = t->get(h);
    if (i == t->bucketCount) return;
    if (--t->values[i].count == 0) t->erase(i);
  }
};

struct StdContexts {
  std::unordered_map<uint32_t, Stack> m;
  void enter(uint32_t h, int64_t now) {
    auto it = m.find(h);
    if (it == m.end()) {
      Stack fresh{};
      fresh.capacity = 2;
      it = m.emplace(h, fresh).first;
    }
    Stack& s = it->second;
    if (s.count < 2) s.inlineActivations[s.count].startNs = now;
    ++s.count;
  }
  void exit(uint32_t h) {
    auto it = m.find(h);
    if (it == m.end()) return;
    if (--it->second.count == 0) m.erase(it);
  }
};

template <typename Impl>
void contextChurn(benchmark::State& state) {
  const std::vector<ContextOp> ops = contextOps(1 << 16, 5);
  Impl impl;
  int64_t now = 0;
  for (auto _ : state) {
    for (const ContextOp& op : ops) {
      if (op.enter) {
        impl.enter(op.hash, ++now);
      } else {
        impl.exit(op.hash);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * ops.size());
}

struct OursFilters {
  FilterSet* t = hashTableCreate<FilterSet>();
  ~OursFilters() { t->destroy(); }
  void add(uint64_t k) { t->put(k); }
  bool contains(uint64_t k) const { return t->get(k) != t->bucketCount; }
};

struct StdFilters {
  std::unordered_set<uint64_t> s;
  void add(uint64_t k) { s.insert(k); }
  bool contains(uint64_t k) const { return s.find(k) != s.end(); }
};

template <typename Impl>
void filterLookup(benchmark::State& state, bool hits) {
  const size_t n = state.range(0);
  const std::vector<uint64_t> all = randomHashes(2 * n, 6);
  Impl impl;
  for (size_t j = 0; j < n; ++j) impl.add(all[j]);
  std::vector<uint64_t> probes(all.begin() + (hits ? 0 : n), all.begin() + (hits ? n : 2 * n));
  probes = shuffled(std::move(probes), 7);
  for (auto _ : state) {
    size_t found = 0;
    for (uint64_t p : probes) found += impl.contains(p);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Allocations stay alive until the batch ends, as arena memory does until the
// next reset; the malloc side frees the batch at the same point.
constexpr int kBatch = 256;

void arenaBatch(benchmark::State& state) {
  const uint64_t size = state.range(0);
  Arena arena{};
  if (!arenaInit(&arena, 64ull << 20, 64ull << 20)) {
    state.SkipWithError("arenaInit failed");
    return;
  }
  for (auto _ : state) {
    for (int j = 0; j < kBatch; ++j) benchmark::DoNotOptimize(arenaAllocate(&arena, size));
    benchmark::ClobberMemory();
    arenaReset(&arena);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Arenas keep their blocks for good; this one is the benchmark's to free.
  arenaReleaseBlocks(&arena);
}

void mallocBatch(benchmark::State& state) {
  const size_t size = state.range(0);
  void* blocks[kBatch];
  for (auto _ : state) {
    for (int j = 0; j < kBatch; ++j) {
      blocks[j] = std::malloc(size);
      benchmark::DoNotOptimize(blocks[j]);
      std::memset(blocks[j], 0, size);
    }
    benchmark::ClobberMemory();
    for (int j = 0; j < kBatch; ++j) std::free(blocks[j]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Google Benchmark appends the argument: "workload/impl/size".
template <typename Fn, typename... Extra>
void pair(const std::string& workload, Fn ours, Fn theirs, int64_t arg, Extra... extra) {
  benchmark::RegisterBenchmark((workload + "/ours").c_str(), ours, extra...)->Arg(arg);
  benchmark::RegisterBenchmark((workload + "/std").c_str(), theirs, extra...)->Arg(arg);
}

void registerAll() {
  for (int n : {1000, 10000, 100000}) {
    pair("sample_insert", sampleInsert<OursSamples>, sampleInsert<StdSamples>, n);
    pair("sample_get_hit", sampleLookup<OursSamples>, sampleLookup<StdSamples>, n, true);
    pair("sample_get_miss", sampleLookup<OursSamples>, sampleLookup<StdSamples>, n, false);
    pair("heap_collect", sampleCollect<OursSamples, false>, sampleCollect<StdSamples, false>, n);
    pair("heap_collect_put_first", sampleCollect<OursSamples, true>,
         sampleCollect<StdSamples, true>, n);
  }
  pair("context_churn", contextChurn<OursContexts>, contextChurn<StdContexts>, 100);
  for (int n : {100, 10000}) {
    pair("filter_get_hit", filterLookup<OursFilters>, filterLookup<StdFilters>, n, true);
    pair("filter_get_miss", filterLookup<OursFilters>, filterLookup<StdFilters>, n, false);
  }
  for (int size : {64, 4096}) pair("arena_alloc", arenaBatch, mallocBatch, size);
}

}  // namespace
}  // namespace native_ext

int main(int argc, char** argv) {
  native_ext::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
