#include "native_ext/profiling/sample_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"
#include "profiler_fixture.h"

namespace native_ext {
namespace {

using testing_support::activation;
using testing_support::HandProfiler;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 10000 * kMs;  // hrStartNanos
constexpr int64_t kInterval = 1 * kMs;
constexpr uint64_t kBlock = 4ull << 20;

struct Emitted {
  int32_t sample;
  const Activation* activation;
  bool operator==(const Emitted& o) const {
    return sample == o.sample && activation == o.activation;
  }
};

std::vector<Emitted> emitted(Profiler* p, const SampleRules& rules,
                             const std::vector<int64_t>& times) {
  std::vector<Emitted> out;
  selectSamples(
      p, rules, static_cast<int32_t>(times.size()), [&](int32_t i) { return times[i]; },
      [&](int32_t i, int64_t t, const Activation* a) {
        EXPECT_EQ(t, times[i]);
        out.push_back(Emitted{i, a});
      });
  return out;
}

std::vector<int32_t> indicesOf(const std::vector<Emitted>& list) {
  std::vector<int32_t> out;
  for (const Emitted& e : list) out.push_back(e.sample);
  return out;
}

// Rules where the cut-off lets every sample through.
SampleRules openRules(int64_t profileStart, bool onlyFiltered) {
  return SampleRules{profileStart, kStart, 0, kStart, kInterval, onlyFiltered};
}

TEST(SampleSelection, LowerBoundAdvancesOneIntervalPerEmittedSample) {
  HandProfiler h(kBlock, kBlock, kStart);
  const int64_t P = kStart + 3 * kMs, I = kInterval;
  // Covers the second and third samples of the filtered case only.
  fileActivation(&h.p, activation(P + I / 10 + 1, P + I / 2, 1));
  struct Case {
    const char* what;
    bool onlyFiltered;
    std::vector<int64_t> times;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      // L is P, then P + I, P + 2I, P + 3I: the second sample is early. Were L
      // set from the emitted sample's time, the fourth would be dropped too.
      {"counted from the profile's start",
       false,
       {P + I / 2, P + 8 * I / 10, P + 19 * I / 10, P + 21 * I / 10},
       {0, 2, 3}},
      {"before the profile's start", false, {P - 1, P, P + I - 1, P + I}, {1, 3}},
      // A dropped sample leaves L alone: the covered sample right after the
      // uncovered one is still emitted.
      {"dropped samples do not advance it", true, {P + I / 10, P + I / 5, P + 3 * I / 10}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(indicesOf(emitted(&h.p, openRules(P, c.onlyFiltered), c.times)), c.expected)
        << c.what;
  }
}

TEST(SampleSelection, CutoffDelayAdmitsSamplesBeforeTheCutoff) {
  HandProfiler h(kBlock, kBlock, kStart);
  struct Case {
    const char* what;
    int64_t cutoffDelay;
    std::vector<int64_t> offsets;  // from hrStartNanos, 1 ms apart or more
    std::vector<int32_t> expected;
  };
  // The cut-off lies 10 ms after the run's start.
  const Case cases[] = {
      {"delay 5 ms: kept from 5 ms on",
       5 * kMs,
       {1 * kMs, 5 * kMs - 1, 5 * kMs, 7 * kMs, 12 * kMs},
       {2, 3, 4}},
      {"delay 0: every sample from the start", 0, {-1, 0, 2 * kMs}, {1, 2}},
      {"delay longer than the cut-off", 50 * kMs, {3 * kMs, 10 * kMs - 1, 10 * kMs}, {2}},
      {"negative delay admits samples before the start", -5 * kMs, {-6 * kMs, -5 * kMs}, {1}},
  };
  for (const Case& c : cases) {
    SampleRules rules{kStart - 10 * kMs, kStart,    c.cutoffDelay,
                      kStart + 10 * kMs, kInterval, false};
    std::vector<int64_t> times;
    for (int64_t o : c.offsets) times.push_back(kStart + o);
    EXPECT_EQ(indicesOf(emitted(&h.p, rules, times)), c.expected) << c.what;
  }
}

// Without memory for the index the samples are looked up by the walk, and
// the same samples come out with the same activations.
TEST(SampleSelection, WithoutTheIndexTheSameSamplesAndActivations) {
  HandProfiler h(kBlock, kBlock, kStart);
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> length(0, 3 * kMs);
  for (int64_t t = kStart - 50 * kMs; t < kStart + 900 * kMs; t += length(rng) + 1) {
    int64_t end = t + length(rng);
    fileActivation(&h.p, activation(t, end, static_cast<int>(t % 1000)));
    t = end;
  }
  std::vector<int64_t> times;
  std::uniform_int_distribution<int64_t> jitter(-300 * 1000, 300 * 1000);
  for (int64_t t = kStart - 20 * kMs; t < kStart + 950 * kMs; t += 250 * 1000) {
    times.push_back(t + jitter(rng));  // near time order, as the engine gives them
  }
  for (bool onlyFiltered : {false, true}) {
    SampleRules rules{kStart - 20 * kMs, kStart,        30 * kMs,
                      kStart + 40 * kMs, kInterval / 2, onlyFiltered};
    std::vector<Emitted> indexed = emitted(&h.p, rules, times);
    failSystemAllocationAt(1, true);
    std::vector<Emitted> walked = emitted(&h.p, rules, times);
    failSystemAllocationAt(-1);
    EXPECT_GT(walked.size(), 100u);
    EXPECT_TRUE(indexed == walked) << "only filtered: " << onlyFiltered;
    int covered = 0;
    for (const Emitted& e : walked) covered += e.activation != nullptr;
    EXPECT_GT(covered, 50);
  }
}

}  // namespace
}  // namespace native_ext
