#ifndef NATIVE_EXT_TEST_NATIVE_PROFILER_FIXTURE_H_
#define NATIVE_EXT_TEST_NATIVE_PROFILER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "native_ext/profiling/activation.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/hash_table.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace testing_support {

// A Profiler record built by hand, without the engine profiler and with an
// arena sized by the test instead of the 64 MiB blocks of a real one.
struct HandProfiler {
  Profiler p{};

  HandProfiler(uint64_t firstBlockBytes, uint64_t blockBytes, int64_t hrStart = 0) {
    EXPECT_TRUE(arenaInit(&p.arena, firstBlockBytes, blockBytes));
    p.activationMap = hashTableCreate<ActivationMap>();
    p.traceIdFilters = hashTableCreate<TraceIdFilterSet>();
    p.hrStartNanos = hrStart;
    p.timeline = newTimelineChunk(&p);
  }

  ~HandProfiler() {
    failSystemAllocationAt(-1);
    p.activationMap->destroy();
    p.traceIdFilters->destroy();
    arenaReleaseBlocks(&p.arena);
  }

  HandProfiler(const HandProfiler&) = delete;
  HandProfiler& operator=(const HandProfiler&) = delete;
};

// Room for the first chunk and nothing else worth a page: the next page or
// chunk must come from a new block.
inline uint64_t exactlyOneChunk() { return sizeof(TimelineChunk) + kArenaAlignment; }

// An activation whose span id carries a tag, so tests can tell copies apart.
inline Activation activation(int64_t startNs, int64_t endNs, int tag = 0) {
  Activation a{};
  std::memset(a.traceId, 'a', sizeof(a.traceId));
  std::memset(a.spanId, '0', sizeof(a.spanId));
  a.spanId[kSpanIdLength - 1] = static_cast<char>('0' + tag % 10);
  a.spanId[kSpanIdLength - 2] = static_cast<char>('0' + tag / 10 % 10);
  a.spanId[kSpanIdLength - 3] = static_cast<char>('0' + tag / 100 % 10);
  a.startNs = startNs;
  a.endNs = endNs;
  return a;
}

inline int tagOf(const Activation* a) {
  return (a->spanId[kSpanIdLength - 1] - '0') + 10 * (a->spanId[kSpanIdLength - 2] - '0') +
         100 * (a->spanId[kSpanIdLength - 3] - '0');
}

}  // namespace testing_support
}  // namespace native_ext

#endif  // NATIVE_EXT_TEST_NATIVE_PROFILER_FIXTURE_H_
