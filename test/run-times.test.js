'use strict';
// The clock readings of a collect, seen through its reports: the next run's
// samples are cut off at the end of the collect that began it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

test("a collect's cut-off lies at its end: the next report keeps no sample taken during the collect", () => {
  const out = childJson(
    `
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    const { busyLeaf } = require('./test/fixtures/cpu_workload');
    const deep = (n, ms) => (n === 0 ? busyLeaf(ms) : deep(n - 1, ms) + 1);
    // Only the collect's end cuts samples off, however long the collect takes.
    const id = profiling.start({ name: 'cutoff', samplingIntervalMicroseconds: 100, maxSampleCutoffDelayMicroseconds: 1e12 });
    const rounds = [];
    // A sampler starved on a loaded machine can take no sample in the 40 ms
    // after a collect: such a round is run again, up to 8 rounds in all.
    for (let r = 0; r < 8 && rounds.filter((round) => round.samples > 0).length < 3; r++) {
      // A long first run of deep stacks takes a while to report, and the
      // next run samples all the while.
      deep(40, 600);
      const first = profiling.collect(id);
      busyLeaf(40);
      const second = profiling.stop(id);
      profiling.startCpuProfiler(id);
      const start = BigInt(second.startTimeNanos);
      const offsets = second.stacktraces.map((s) => Number(BigInt(s.timestamp) - start));
      rounds.push({
        collectNs: first.profilerStartDuration + first.profilerStopDuration + first.profilerProcessingStepDuration,
        samples: offsets.length,
        earliest: Math.min(...offsets),
      });
    }
    profiling.stop(id);
    console.log(JSON.stringify(rounds));
    `,
    { timeout: 120000 },
  );
  assert.ok(out.filter((round) => round.samples > 0).length >= 3, JSON.stringify(out));
  for (const round of out.filter((r) => r.samples > 0)) {
    // The report's timestamps and "startTimeNanos" share one offset, so the
    // difference is exactly the monotonic time since the next run's start.
    assert.ok(round.earliest >= round.collectNs, JSON.stringify(round));
  }
});
