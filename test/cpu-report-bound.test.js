'use strict';
// A report never takes the host into V8's out-of-memory abort: a profiler at
// the 1 us floor over recursion 10,000 frames deep, whose whole report would
// hold gigabytes, comes back cut to a share of the heap, in a child with a
// small heap so that it is quick. The child goes on afterwards: it keeps the
// last report, collects garbage, allocates and profiles again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild } = require('./helpers/run_child');

const CHILD = `
const { profiling } = require(process.env.NATIVE_EXT_ROOT);
function leaf(end) { let n = 0; while (Date.now() < end) n++; return n; }
function recurse(depth, end) { return depth === 0 ? leaf(end) : recurse(depth - 1, end) + 1; }
const id = profiling.start({ name: 'deep', samplingIntervalMicroseconds: 0 });
const reports = [];
for (let round = 0; round < 3; round++) {
  // A sampler starved on a loaded machine can take only shallow stacks in a
  // round, or too few samples to need a cut: a cut report kept 390 to 1,000
  // here. Its workload then runs again, up to three times.
  let report;
  let depth = 0;
  const starved = () => depth <= 100 || (!('omittedSamples' in report) && report.stacktraces.length < 300);
  for (let attempt = 0; attempt === 0 || (attempt < 3 && starved()); attempt++) {
    if (attempt > 0 && round === 2) profiling.startCpuProfiler(id);
    const end = Date.now() + 500;
    while (Date.now() < end) recurse(10000, Math.min(end, Date.now() + 20));
    report = round < 2 ? profiling.collect(id) : profiling.stop(id);
    depth = Math.max(...report.stacktraces.map((r) => r.stacktrace.length));
  }
  reports.push({ keys: Object.keys(report), kept: report.stacktraces.length,
    omitted: report.omittedSamples, depth });
  globalThis.lastReport = report;
  global.gc();
  const junk = [];
  for (let i = 0; i < 100000; i++) junk.push({ i });
}
console.log(JSON.stringify(reports));
`;

const COLLECT_KEYS = ['stacktraces', 'startTimeNanos', 'profilerStartDuration',
  'profilerStopDuration', 'profilerProcessingStepDuration', 'omittedSamples'];
const STOP_KEYS = ['stacktraces', 'startTimeNanos', 'omittedSamples'];

// The young generation's default semi-space is 16 MiB up to V8 12, 64 MiB in
// V8 13 and 32 MiB in V8 14; a larger one hides part of the old generation's
// limit from the heap statistics, and then the engine's own warning cuts the
// report.
const v8Major = Number(process.versions.v8.split('.')[0]);
const cases = [
  ['the share of the free heap', []],
  ['the engine nearing its heap limit', [`--max-semi-space-size=${v8Major >= 13 ? 128 : 64}`]],
];

for (const [what, flags] of cases) {
  test(`a deep report at the 1 us floor comes back cut (${what}), and the host goes on`, () => {
    const child = runChild(CHILD, {
      args: ['--max-old-space-size=32', '--stack-size=4000', ...flags],
      timeout: 120000,
    });
    assert.equal(child.signal, null, child.stderr.slice(0, 2000));
    assert.equal(child.status, 0, child.stderr.slice(0, 2000));
    const reports = JSON.parse(child.stdout.trim().split('\n').pop());
    reports.forEach((r, round) => {
      assert.deepEqual(r.keys, round < 2 ? COLLECT_KEYS : STOP_KEYS, `round ${round}`);
      assert.ok(Number.isInteger(r.omitted) && r.omitted > 0, `round ${round}: ${r.omitted}`);
      assert.ok(r.kept > 0, `round ${round}`);
      assert.ok(r.depth > 100, `round ${round}: ${r.depth} frames`);
    });
  });
}
