#include "native_ext/profiling/activation_index.h"

#include <algorithm>
#include <cstddef>

#include "native_ext/profiling/timeline.h"
#include "native_ext/util/system_alloc.h"

namespace native_ext {
namespace {

struct Probe {
  int64_t t;
  int64_t ordinal;  // position among the probes as given
};

// The best covering activation seen for a range of probes. position is the
// filing position in the bucket, for ties between equal starts.
struct Candidate {
  const Activation* activation;
  int64_t startNs;
  int64_t position;
};

// Candidates reach a node in any order, so ties need the filing position.
void offer(Candidate* best, const Candidate& c) {
  if (c.activation == nullptr) return;
  if (best->activation == nullptr ||
      winsOver(c.startNs, c.position, best->startNs, best->position)) {
    *best = c;
  }
}

// First index i at or after which before(v[i]) no longer holds, for v sorted
// ascending and before monotone (true, then false). Gallops from hint in
// either direction: consecutive activations of a bucket tend to start close
// to each other, so the answer is nearly always at or next to the hint.
template <typename Before>
int64_t searchFrom(const int64_t* v, int64_t n, int64_t hint, Before before) {
  int64_t lo, hi;  // the answer lies in [lo, hi]
  if (hint < n && before(v[hint])) {
    lo = hint + 1;
    hi = lo;
    for (int64_t step = 1; hi < n && before(v[hi]); step *= 2) {
      lo = hi + 1;
      hi = lo + step;
    }
    hi = std::min(hi, n);
  } else {
    hi = hint;
    lo = hi;
    for (int64_t step = 1; lo > 0 && !before(v[lo - 1]); step *= 2) {
      hi = lo - 1;
      lo = hi > step ? hi - step : 0;
    }
  }
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (before(v[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Candidates over probe ranges: a range offer marks O(log n) nodes, and a
// probe's answer is the best along its leaf's path to the root.
struct RangeTree {
  Candidate* nodes;
  int64_t leaves;  // a power of two

  void clear(int64_t probes) {
    leaves = 1;
    while (leaves < probes) leaves *= 2;
    for (int64_t i = 1; i < 2 * leaves; ++i) nodes[i] = Candidate{nullptr, 0, 0};
  }

  void offerRange(int64_t first, int64_t end, const Candidate& c) {
    for (first += leaves, end += leaves; first < end; first /= 2, end /= 2) {
      if (first & 1) offer(&nodes[first++], c);
      if (end & 1) offer(&nodes[--end], c);
    }
  }

  const Activation* answer(int64_t probe) const {
    Candidate best = nodes[probe + leaves];
    for (int64_t i = (probe + leaves) / 2; i >= 1; i /= 2) offer(&best, nodes[i]);
    return best.activation;
  }
};

// Answers the probes times[0..n), sorted, all in the bucket whose head page
// is head, reading each activation of the bucket once, in filing order.
void answerBucket(const TimelineBucket* head, const int64_t* times, int64_t n, RangeTree* tree,
                  const Probe* probes, const Activation** answers) {
  tree->clear(n);
  int64_t position = 0;
  int64_t cursor = 0;
  for (const TimelineBucket* page = head; page != nullptr; page = page->next) {
    for (int64_t slot = 0; slot < page->count; ++slot, ++position) {
      const Activation& a = page->activations[slot];
      int64_t start = a.startNs;
      int64_t end = a.endNs;
      cursor = searchFrom(times, n, cursor, [start](int64_t t) { return t < start; });
      if (cursor == n || times[cursor] > end) continue;
      int64_t past = searchFrom(times, n, cursor, [end](int64_t t) { return t <= end; });
      tree->offerRange(cursor, past, Candidate{&a, start, position});
    }
  }
  for (int64_t i = 0; i < n; ++i) answers[probes[i].ordinal] = tree->answer(i);
}

// The probes of one bucket: [first, end) of the sorted times.
int64_t bucketRunEnd(const Profiler* profiler, const int64_t* times, int64_t count, int64_t first) {
  int64_t bucket = bucketIndex(profiler, times[first]);
  int64_t end = first + 1;
  while (end < count && bucketIndex(profiler, times[end]) == bucket) ++end;
  return end;
}

}  // namespace

bool buildActivationIndex(const Profiler* profiler, const int64_t* probes, int64_t count,
                          ActivationIndex* index) {
  *index = ActivationIndex{nullptr, 0};
  if (count <= 0) return true;
  size_t n = static_cast<size_t>(count);
  auto* answers = static_cast<const Activation**>(systemAllocateZeroed(sizeof(Activation*) * n));
  auto* sorted = static_cast<Probe*>(systemAllocate(sizeof(Probe) * n));
  auto* times = static_cast<int64_t*>(systemAllocate(sizeof(int64_t) * n));
  Candidate* nodes = nullptr;
  bool ok = answers != nullptr && sorted != nullptr && times != nullptr;
  if (ok) {
    for (int64_t i = 0; i < count; ++i) sorted[i] = Probe{probes[i], i};
    // Samples come almost in time order; sort only when they are not.
    auto earlier = [](const Probe& a, const Probe& b) { return a.t < b.t; };
    if (!std::is_sorted(sorted, sorted + n, earlier)) std::sort(sorted, sorted + n, earlier);
    for (int64_t i = 0; i < count; ++i) times[i] = sorted[i].t;
    // Bucket numbers never decrease along sorted times, so each bucket's
    // probes form one run; the tree is sized for the longest.
    int64_t longest = 0;
    for (int64_t first = 0; first < count;) {
      int64_t end = bucketRunEnd(profiler, times, count, first);
      longest = std::max(longest, end - first);
      first = end;
    }
    nodes = static_cast<Candidate*>(
        systemAllocate(sizeof(Candidate) * 4 * static_cast<size_t>(longest)));
    ok = nodes != nullptr;
  }
  if (ok) {
    RangeTree tree{nodes, 1};
    for (int64_t first = 0; first < count;) {
      int64_t end = bucketRunEnd(profiler, times, count, first);
      // A bucket the chain does not reach yet is empty: the walk would only
      // add it to find nothing.
      const TimelineBucket* head = existingBucketAt(profiler, bucketIndex(profiler, times[first]));
      if (head != nullptr) {
        answerBucket(head, times + first, end - first, &tree, sorted + first, answers);
      }
      first = end;
    }
  }
  systemRelease(sorted);
  systemRelease(times);
  systemRelease(nodes);
  if (!ok) {
    systemRelease(answers);
    return false;
  }
  *index = ActivationIndex{answers, count};
  return true;
}

void releaseActivationIndex(ActivationIndex* index) {
  systemRelease(index->answers);
  *index = ActivationIndex{nullptr, 0};
}

}  // namespace native_ext
