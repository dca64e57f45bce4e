#include "native_ext/profiling/activation_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"
#include "profiler_fixture.h"

namespace native_ext {
namespace {

using testing_support::activation;
using testing_support::HandProfiler;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 10000 * kMs;
constexpr uint64_t kBlock = 16ull << 20;

// Every probe gets from the index exactly the activation (the same copy in
// the same bucket) that the bucket walk finds.
void expectSameAnswers(Profiler* p, const std::vector<int64_t>& probes, const char* what) {
  ActivationIndex index;
  ASSERT_TRUE(buildActivationIndex(p, probes.data(), static_cast<int64_t>(probes.size()), &index));
  ASSERT_EQ(index.count, static_cast<int64_t>(probes.size()));
  int64_t found = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    const Activation* walked = findActivation(p, probes[i]);
    ASSERT_EQ(index.answers[i], walked)
        << what << ": probe " << i << " at " << probes[i] - kStart << " ns from the start";
    found += walked != nullptr;
  }
  releaseActivationIndex(&index);
  // A timeline that covers nothing would make the comparison empty.
  EXPECT_GT(found, 0) << what;
}

// Probe times: every start and end and their neighbours, bucket boundaries
// (also below the start), random times, all shuffled and some repeated.
std::vector<int64_t> probesFor(const std::vector<Activation>& filed, int64_t span,
                               std::mt19937_64& rng) {
  std::vector<int64_t> probes;
  for (const Activation& a : filed) {
    for (int64_t d : {-1, 0, 1}) {
      probes.push_back(a.startNs + d);
      probes.push_back(a.endNs + d);
    }
  }
  for (int64_t b = -4; b * kBucketWidthNs <= span; ++b) {
    for (int64_t d : {-1, 0, 1}) probes.push_back(kStart + b * kBucketWidthNs + d);
  }
  std::uniform_int_distribution<int64_t> anywhere(-400 * kMs, span);
  for (int i = 0; i < 2000; ++i) probes.push_back(kStart + anywhere(rng));
  std::shuffle(probes.begin(), probes.end(), rng);
  for (int i = 0; i < 50; ++i) probes.push_back(probes[i]);
  return probes;
}

// Contexts entered and exited as an agent does: each context a stack of open
// activations, filed as it closes, so ends are in filing order.
std::vector<Activation> agentTimeline(std::mt19937_64& rng, int contexts, int steps, int64_t maxGap,
                                      int64_t from) {
  std::vector<std::vector<Activation>> open(contexts);
  std::vector<Activation> filed;
  std::uniform_int_distribution<int64_t> gap(0, maxGap);
  std::uniform_int_distribution<int> pick(0, contexts - 1);
  std::uniform_int_distribution<int> coin(0, 2);
  int64_t now = kStart + from;
  for (int step = 0; step < steps; ++step) {
    now += gap(rng);  // a gap of 0 gives equal starts and ends
    auto& stack = open[pick(rng)];
    if (stack.empty() || coin(rng) == 0) {
      stack.push_back(activation(now, 0, static_cast<int>(filed.size() % 1000)));
    } else {
      Activation a = stack.back();
      stack.pop_back();
      a.endNs = now;
      filed.push_back(a);
    }
  }
  return filed;
}

TEST(ActivationIndex, AgreesWithTheWalkOnAgentTimelines) {
  struct Case {
    const char* what;
    int contexts, steps;
    int64_t maxGap;
    int64_t from;  // a start before the run's is filed from bucket 0 on
  };
  const Case cases[] = {
      {"one context, short activations, overflow pages", 1, 20000, 50000, -250 * kMs},
      {"interleaved contexts, nested and overlapping", 8, 20000, 100000, -250 * kMs},
      {"many contexts, long activations across buckets", 50, 4000, 2 * kMs, 0},
      {"ties: many equal times", 4, 6000, 2, 50 * kMs},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    HandProfiler h(kBlock, kBlock, kStart);
    std::vector<Activation> filed = agentTimeline(rng, c.contexts, c.steps, c.maxGap, c.from);
    for (const Activation& a : filed) fileActivation(&h.p, a);
    int64_t span = filed.empty() ? 0 : filed.back().endNs - kStart + kMs;
    expectSameAnswers(&h.p, probesFor(filed, span, rng), c.what);
  }
}

TEST(ActivationIndex, AgreesWithTheWalkOnAdversarialTimelines) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> when(-350 * kMs, 900 * kMs);
  std::uniform_int_distribution<int> choice(0, 5);
  std::uniform_int_distribution<int64_t> boundary(-3, 9);
  for (int round = 0; round < 6; ++round) {
    HandProfiler h(kBlock, kBlock, kStart);
    std::vector<Activation> filed;
    for (int i = 0; i < 3000; ++i) {
      int64_t s = kStart + when(rng), e;
      switch (choice(rng)) {
        case 0:  // ends exactly on a bucket boundary
          e = kStart + boundary(rng) * kBucketWidthNs;
          break;
        case 1:  // starts exactly on one
          s = kStart + boundary(rng) * kBucketWidthNs;
          e = s + when(rng) / 4 + 400 * kMs;
          break;
        case 2:  // the same few starts again and again
          s = kStart + (i % 7) * 30 * kMs;
          e = s + (i % 5) * 20 * kMs;
          break;
        case 3:  // ends before it starts: covers nothing
          e = s - 1000;
          break;
        default:  // any length, filed in no particular order
          e = s + std::abs(when(rng)) / 3;
          break;
      }
      filed.push_back(activation(s, e, i % 1000));
      fileActivation(&h.p, filed.back());
    }
    expectSameAnswers(&h.p, probesFor(filed, 1000 * kMs, rng), "adversarial");
  }
}

TEST(ActivationIndex, AgreesWithTheWalkAcrossChunks) {
  // Buckets 384 and later live in further chunks; the gaps between the
  // activations leave chunks that only a probe would reach.
  HandProfiler h(kBlock, kBlock, kStart);
  std::vector<Activation> filed;
  for (int64_t b : {0, 383, 384, 385, 1200}) {
    for (int i = 0; i < 100; ++i) {
      int64_t s = kStart + b * kBucketWidthNs + i * 700 * 1000;
      filed.push_back(activation(s, s + (i % 3 == 0 ? 150 * kMs : 300 * 1000), i));
      fileActivation(&h.p, filed.back());
    }
  }
  std::mt19937_64 rng(3);
  expectSameAnswers(&h.p, probesFor(filed, 1300 * kBucketWidthNs, rng), "chunks");
}

TEST(ActivationIndex, NoTimelineAndNoProbes) {
  HandProfiler h(kBlock, kBlock, kStart);
  fileActivation(&h.p, activation(kStart, kStart + 10 * kMs, 1));
  ActivationIndex index;
  EXPECT_TRUE(buildActivationIndex(&h.p, nullptr, 0, &index));
  EXPECT_EQ(index.count, 0);
  releaseActivationIndex(&index);

  const int64_t probe = kStart + 5 * kMs;
  h.p.timeline = nullptr;
  ASSERT_TRUE(buildActivationIndex(&h.p, &probe, 1, &index));
  EXPECT_EQ(index.answers[0], nullptr);
  releaseActivationIndex(&index);
}

TEST(ActivationIndex, EveryFailedAllocationLeavesNoIndex) {
  HandProfiler h(kBlock, kBlock, kStart);
  fileActivation(&h.p, activation(kStart, kStart + 10 * kMs, 1));
  const int64_t probes[] = {kStart + 5 * kMs, kStart + 20 * kMs};
  int failures = 0;
  for (int64_t n = 1;; ++n) {
    failSystemAllocationAt(n);
    ActivationIndex index;
    bool built = buildActivationIndex(&h.p, probes, 2, &index);
    failSystemAllocationAt(-1);
    if (built) {
      EXPECT_NE(index.answers[0], nullptr);
      releaseActivationIndex(&index);
      break;
    }
    ++failures;
    EXPECT_EQ(index.answers, nullptr);
    EXPECT_EQ(index.count, 0);
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace native_ext
