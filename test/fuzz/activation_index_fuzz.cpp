// The report's activation index against the timeline's own bucket walk: for
// every probe time, in any order and with repeats, the index gives the very
// activation (the same copy in the same bucket) that findActivation finds,
// whatever was filed, whatever the arena refused. When the index cannot get
// its memory it says so and holds nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_timeline.h"
#include "native_ext/profiling/activation_index.h"
#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

using fuzzing::FuzzInput;
using fuzzing::TimeDraw;

void compare(Profiler* p, const std::vector<int64_t>& probes, bool refuse) {
  ActivationIndex index;
  if (refuse) failSystemAllocationAt(1, true);
  bool built = buildActivationIndex(p, probes.data(), static_cast<int64_t>(probes.size()), &index);
  failSystemAllocationAt(-1);
  if (!built) {
    FUZZ_CHECK(refuse, "no index without a refused allocation");
    FUZZ_CHECK(index.answers == nullptr && index.count == 0, "a failed index holds answers");
    return;
  }
  FUZZ_CHECK(index.count == static_cast<int64_t>(probes.size()), "%lld answers for %zu probes",
             static_cast<long long>(index.count), probes.size());
  // The index first: the walk may extend the chunk chain, the index never.
  for (size_t i = 0; i < probes.size(); ++i) {
    const Activation* walked = findActivation(p, probes[i]);
    FUZZ_CHECK(index.answers[i] == walked, "probe %zu at %lld ns from the start: index %p, walk %p",
               i, static_cast<long long>(probes[i] - p->hrStartNanos),
               static_cast<const void*>(index.answers[i]), static_cast<const void*>(walked));
  }
  releaseActivationIndex(&index);
}

}  // namespace
}  // namespace native_ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace native_ext;
  fuzzing::FuzzInput in{data, size};
  int64_t hrStart = static_cast<int64_t>(in.take<uint32_t>()) * 1000;
  TimeDraw draw = TimeDraw::from(in, hrStart);
  fuzzing::FuzzProfiler fp(in, hrStart);
  if (!fp.ready) return 0;
  std::vector<int64_t> edges;
  std::vector<int64_t> probes;
  while (!in.done()) {
    uint8_t op = in.byte() % 8;
    if (op < 5) {
      fileDrawnActivation(in, draw, &fp.p, &edges);
    } else if (op < 7) {
      probes.push_back(draw.at(in));
    } else {
      // Part-way through the filings too: the two agree on the timeline as
      // it stands at any point.
      compare(&fp.p, probes, (in.byte() & 7) == 0);
    }
  }
  // Every start and end and their neighbours, then the drawn probes, some twice.
  for (int64_t e : edges) {
    for (int64_t d : {-1, 0, 1}) probes.push_back(e + d);
  }
  size_t drawn = probes.size();
  for (size_t i = 0; i < drawn && i < 16; ++i) probes.push_back(probes[i]);
  compare(&fp.p, probes, false);
  std::reverse(probes.begin(), probes.end());
  compare(&fp.p, probes, false);
  return 0;
}
