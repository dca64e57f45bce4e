#include "native_ext/profiling/sample_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "native_ext/profiling/timeline.h"
#include "native_ext/util/saturating.h"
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

// The samples a report emits. The record of sample `refused` does not fit;
// *leftOut gets the count of samples left out.
std::vector<Emitted> emitted(Profiler* p, const SampleRules& rules,
                             const std::vector<int64_t>& times, int32_t refused = -1,
                             int64_t* leftOut = nullptr) {
  std::vector<Emitted> out;
  int64_t rest = selectSamples(
      p, rules, static_cast<int32_t>(times.size()), [&](int32_t i) { return times[i]; },
      [&](int32_t i, int64_t t, const Activation* a) {
        EXPECT_EQ(t, times[i]);
        if (i == refused) return false;
        out.push_back(Emitted{i, a});
        return true;
      });
  if (leftOut != nullptr) *leftOut = rest;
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

// The first record that does not fit ends the report: it keeps its earliest
// records, even where a later one would fit, and counts what it would have
// emitted after them by the same rules.
TEST(SampleSelection, ACutReportKeepsItsEarliestRecordsAndCountsTheRest) {
  HandProfiler h(kBlock, kBlock, kStart);
  const int64_t P = kStart + 3 * kMs, I = kInterval;
  fileActivation(&h.p, activation(P + 31 * I / 10, P + 33 * I / 10, 1));
  // Samples 1 and 5 fall below the lower bound when every sample counts;
  // only sample 4 is covered.
  const std::vector<int64_t> times = {P + I / 2,       P + 8 * I / 10,  P + 19 * I / 10,
                                      P + 21 * I / 10, P + 32 * I / 10, P + 35 * I / 10};
  struct Case {
    const char* what;
    bool onlyFiltered;
    int32_t refused;
    std::vector<int32_t> kept;
    int64_t leftOut;
  };
  const Case cases[] = {
      {"every record fits", false, -1, {0, 2, 3, 4}, 0},
      {"the third does not", false, 3, {0, 2}, 2},
      {"the first does not", false, 0, {}, 4},
      {"only filtered, the first does not", true, 4, {}, 1},
  };
  for (const Case& c : cases) {
    int64_t leftOut = -1;
    EXPECT_EQ(indicesOf(emitted(&h.p, openRules(P, c.onlyFiltered), times, c.refused, &leftOut)),
              c.kept)
        << c.what;
    EXPECT_EQ(leftOut, c.leftOut) << c.what;
  }
}

// An interval of 2^31 us and more reaches the report as a negative one: the
// lower bound then falls by 2.1e12 ns per emitted sample, and in a long run
// it reaches the end of the 64-bit range. It stays there: no sample of the
// run is dropped for it, as none was before. A bound climbing past the top
// of the range stays there too, and drops every later sample.
TEST(SampleSelection, TheLowerBoundStopsAtTheEndsOfTheRange) {
  HandProfiler h(kBlock, kBlock, kStart);
  const int64_t kMax = kInt64Max;
  const int64_t down = -2147483648000;  // -2^31 us
  const int64_t up = 2147483647000;     // 2^31 - 1 us
  struct Case {
    const char* what;
    int64_t profileStart;
    int64_t interval;
    std::vector<int64_t> times;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"falling",
       kInt64Min - 5 * down / 2,
       down,
       {kStart, kStart + 1, kStart + 2, kStart + 3, kStart + 4, kStart + 5},
       {0, 1, 2, 3, 4, 5}},
      {"climbing",
       kMax - 5 * up / 2,
       up,
       {kMax - 5 * up / 2, kMax - 3 * up / 2, kMax - up / 2, kMax - up / 2 + 1, kMax - 1},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SampleRules rules{c.profileStart, kStart, 0, kStart, c.interval, false};
    EXPECT_EQ(indicesOf(emitted(&h.p, rules, c.times)), c.expected) << c.what;
  }
}

// Engine times far from the run's start: the differences and sums with the
// run's times stop at the ends of the range instead of wrapping round to
// the other side.
TEST(SampleSelection, FarEngineTimesStayOnTheirSideOfTheRun) {
  HandProfiler h(kBlock, kBlock, kStart);
  const int64_t early = kInt64Min + 10;
  // Neither after the cut-off nor the delay after the start: dropped.
  EXPECT_FALSE(passesCutoff(SampleRules{kStart, kStart, 0, kStart, kInterval, false}, early));
  EXPECT_LT(bucketIndex(&h.p, early), 0);
  EXPECT_GT(bucketIndex(&h.p, kInt64Max), 0);

  struct Conversion {
    int64_t micros;
    int64_t nanos;
  };
  const Conversion conversions[] = {
      {1234567, 1234567000},
      {kInt64Max / 1000 + 1, kInt64Max},
      {kInt64Min / 1000 - 1, kInt64Min},
  };
  for (const Conversion& c : conversions) EXPECT_EQ(engineNanos(c.micros), c.nanos) << c.micros;

  const int64_t wallStart = 1797809651808312000;
  EXPECT_EQ(wallClockAt(kStart + 5, wallStart, kStart), wallStart + 5);
  EXPECT_EQ(wallClockAt(kInt64Max - 5, wallStart, kStart), kInt64Max);
  EXPECT_EQ(wallClockAt(kInt64Min + 5, -wallStart, kStart), kInt64Min);
}

}  // namespace
}  // namespace native_ext
