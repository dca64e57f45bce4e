#ifndef NATIVE_EXT_TEST_FUZZ_FUZZ_TIMELINE_H_
#define NATIVE_EXT_TEST_FUZZ_FUZZ_TIMELINE_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "native_ext/profiling/activation.h"
#include "native_ext/profiling/profiler.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/arena.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace fuzzing {

// A Profiler record with what the timeline reads (arena, first chunk, run
// start), and an arena small enough that pages and chunks run out.
struct FuzzProfiler {
  Profiler p{};
  bool ready = false;

  FuzzProfiler(FuzzInput& in, int64_t hrStart) {
    constexpr uint64_t kPage = sizeof(TimelineBucket);
    constexpr uint64_t kChunk = sizeof(TimelineChunk) + kArenaAlignment;
    uint64_t firstBlock = kChunk + kPage * in.below(8);
    // Blocks of a few pages: a bucket's overflow pages, but no further chunk.
    // Or room for a chunk, so that times past 38.4 s are stored too.
    uint8_t b = in.byte();
    uint64_t blockSize = (b & 1) ? kChunk + kPage * (b >> 5) : kPage * (1 + (b >> 1));
    if (!arenaInit(&p.arena, firstBlock, blockSize)) return;
    p.hrStartNanos = hrStart;
    p.timeline = newTimelineChunk(&p);
    ready = p.timeline != nullptr;
  }

  ~FuzzProfiler() {
    failSystemAllocationAt(-1);
    arenaReleaseBlocks(&p.arena);
  }

  FuzzProfiler(const FuzzProfiler&) = delete;
  FuzzProfiler& operator=(const FuzzProfiler&) = delete;
};

// Times on a grid, so that starts, ends and probes meet each other and the
// bucket boundaries; a few before the run's start and past the first chunk.
struct TimeDraw {
  int64_t hrStart;
  int64_t grid;

  static TimeDraw from(FuzzInput& in, int64_t hrStart) {
    static constexpr int64_t kGrids[] = {1, 1000, 1000000, 25000000, 50000000, kBucketWidthNs};
    return TimeDraw{hrStart, kGrids[in.below(sizeof(kGrids) / sizeof(kGrids[0]))]};
  }

  int64_t at(FuzzInput& in) const {
    uint8_t where = in.byte();
    int64_t steps = static_cast<int8_t>(in.byte());
    int64_t t = hrStart + steps * grid;
    if (where == 0xFF) t += kBucketsPerChunk * kBucketWidthNs;             // the next chunk
    if (where == 0xFE) t = hrStart - kBucketWidthNs - 1 - in.below(1000);  // bucket -1
    if (where >= 0xF0 && where < 0xFE) t += static_cast<int64_t>(in.below(1 << 16)) - (1 << 15);
    return t;
  }
};

inline Activation drawnActivation(int64_t start, int64_t end, uint32_t tag) {
  Activation a{};
  std::memset(a.traceId, 'a', sizeof(a.traceId));
  std::memcpy(a.spanId, &tag, sizeof(tag));
  a.startNs = start;
  a.endNs = end;
  return a;
}

// Files one activation drawn from the input, as exitContext does; now and
// then with the system refusing the arena's next blocks.
inline void fileDrawnActivation(FuzzInput& in, const TimeDraw& draw, Profiler* p,
                                std::vector<int64_t>* edges) {
  uint8_t shape = in.byte();
  int64_t start = draw.at(in);
  // Mostly short, some spanning buckets, some ending before they start.
  int64_t end = (shape & 3) == 3 ? draw.at(in) : start + (shape >> 2) * draw.grid;
  if ((shape & 0xF0) == 0xF0) failSystemAllocationAt(1 + (shape & 3), true);
  fileActivation(p, drawnActivation(start, end, static_cast<uint32_t>(edges->size())));
  failSystemAllocationAt(-1);
  edges->push_back(start);
  edges->push_back(end);
}

}  // namespace fuzzing
}  // namespace native_ext

#endif  // NATIVE_EXT_TEST_FUZZ_FUZZ_TIMELINE_H_
