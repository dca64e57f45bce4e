// The report's activation lookups: the index against the bucket walk, for a
// 1 s run at 100 us with one context entered and exited at a given rate.
// Named lookup/impl/activations-per-second with impl "index" or "walk".
// Built with the other native benchmarks (npm run bench:native builds them);
// run build/native/activation_index_bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "native_ext/profiling/activation_index.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"

namespace native_ext {
namespace {

constexpr int64_t kRunNs = 1000000000;
constexpr int64_t kSampleNs = 222000;  // about 4,500 samples in the run

struct Run {
  Profiler p{};
  std::vector<int64_t> probes;

  explicit Run(int64_t perSecond) {
    arenaInit(&p.arena, kProfilerArenaBlockBytes, kProfilerArenaBlockBytes);
    p.timeline = newTimelineChunk(&p);
    int64_t gap = kRunNs / perSecond;
    for (int64_t t = 0; t + gap < kRunNs; t += gap) {
      Activation a{};
      a.startNs = t;
      a.endNs = t + gap / 2;
      fileActivation(&p, a);
    }
    std::mt19937_64 rng(1);
    std::uniform_int_distribution<int64_t> jitter(-20000, 20000);
    for (int64_t t = kSampleNs; t < kRunNs; t += kSampleNs) probes.push_back(t + jitter(rng));
  }

  ~Run() { arenaReleaseBlocks(&p.arena); }
};

void lookupIndex(benchmark::State& state) {
  Run run(state.range(0));
  for (auto _ : state) {
    ActivationIndex index;
    buildActivationIndex(&run.p, run.probes.data(), static_cast<int64_t>(run.probes.size()),
                         &index);
    benchmark::DoNotOptimize(index.answers);
    releaseActivationIndex(&index);
  }
}

void lookupWalk(benchmark::State& state) {
  Run run(state.range(0));
  for (auto _ : state) {
    for (int64_t t : run.probes) benchmark::DoNotOptimize(findActivation(&run.p, t));
  }
}

BENCHMARK(lookupIndex)
    ->Name("lookup/index")
    ->Arg(1000)
    ->Arg(90000)
    ->Arg(600000)
    ->Arg(3000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lookupWalk)
    ->Name("lookup/walk")
    ->Arg(1000)
    ->Arg(90000)
    ->Arg(600000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace native_ext

BENCHMARK_MAIN();
