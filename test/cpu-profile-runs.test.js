'use strict';
// Profile runs and the stack trace reports that collect and stop return.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { profiling } = require('..');
const { outerFrame, busyLeaf } = require('./fixtures/cpu_workload');
const { spin, newSpan, samplesIn } = require('./fixtures/spans');

let serial = 0;
const uniqueName = (tag) => `${tag}-${serial++}`;
const MS = 1000000n;
// Date.now() truncates, so a reading lies at most 1 ms before the true time.
const wallBefore = () => BigInt(Date.now()) * MS;
const wallAfter = () => BigInt(Date.now() + 1) * MS;

const COLLECT_KEYS = [
  'stacktraces',
  'startTimeNanos',
  'profilerStartDuration',
  'profilerStopDuration',
  'profilerProcessingStepDuration',
];
const STOP_KEYS = ['stacktraces', 'startTimeNanos'];
const DECIMAL = /^(0|-?[1-9][0-9]*)$/;

function assertReportShape(report, keys) {
  assert.ok(report !== null && typeof report === 'object');
  assert.deepEqual(Object.keys(report), keys);
  assert.ok(Array.isArray(report.stacktraces));
  assert.match(report.startTimeNanos, DECIMAL);
  for (const key of keys.slice(2)) {
    assert.equal(typeof report[key], 'number', key);
    assert.ok(report[key] >= 0, key);
  }
  for (const record of report.stacktraces) {
    assert.deepEqual(Object.keys(record), ['timestamp', 'stacktrace']);
    assert.match(record.timestamp, DECIMAL);
    assert.ok(record.stacktrace.length >= 1);
    for (const frame of record.stacktrace) {
      assert.ok(Array.isArray(frame) && frame.length === 4, JSON.stringify(frame));
      assert.ok(typeof frame[0] === 'string' && frame[0] !== '', JSON.stringify(frame));
      assert.ok(typeof frame[1] === 'string' && frame[1] !== '', JSON.stringify(frame));
      assert.ok(Number.isInteger(frame[2]) && Number.isInteger(frame[3]), JSON.stringify(frame));
    }
  }
}

// Where the engine places a function: 1-based line, and the 1-based column
// of the parenthesis after its name.
function functionPosition(file, name) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const line = lines.findIndex((text) => text.includes(`function ${name}(`));
  assert.ok(line >= 0, name);
  return [line + 1, lines[line].indexOf(`${name}(`) + name.length + 1];
}

test('collect and stop reports: keys in order, decimal texts and frame arrays', () => {
  const id = profiling.start({ name: uniqueName('shape'), samplingIntervalMicroseconds: 1000 });
  outerFrame(30);
  assertReportShape(profiling.collect(id), COLLECT_KEYS);
  outerFrame(30);
  assertReportShape(profiling.collect(id), COLLECT_KEYS);
  outerFrame(30);
  assertReportShape(profiling.stop(id), STOP_KEYS);
});

test('samples carry the frames of the sampled function and its callers, without the root', () => {
  const fixture = path.join(__dirname, 'fixtures', 'cpu_frames.js');
  const expected = ['coldLeaf', 'coldMiddle', 'coldOuter'].map((name) => [
    fixture,
    name,
    ...functionPosition(fixture, name),
  ]);
  const id = profiling.start({ name: uniqueName('frames'), samplingIntervalMicroseconds: 1000 });
  require('./fixtures/cpu_frames').coldOuter(150);
  const { stacktraces } = profiling.stop(id);
  const inLeaf = stacktraces.filter((r) => r.stacktrace[0][1] === 'coldLeaf');
  assert.ok(inLeaf.length >= 10, `only ${inLeaf.length} of ${stacktraces.length} samples in the leaf`);
  for (const { stacktrace } of inLeaf) {
    assert.deepEqual(stacktrace.slice(0, 3), expected);
    // This test's own callback is anonymous, and so is the module wrapper.
    assert.ok(stacktrace.slice(3).some((frame) => frame[0] === __filename && frame[1] === 'anonymous'));
  }
  for (const { stacktrace } of stacktraces) {
    assert.ok(!stacktrace.some((frame) => frame[1] === '(root)'), JSON.stringify(stacktrace));
    if (['(program)', '(idle)', '(garbage collector)'].includes(stacktrace[0][1])) {
      assert.equal(stacktrace.length, 1, JSON.stringify(stacktrace));
      assert.equal(stacktrace[0][0], 'unknown');
    }
  }
  // Fresh arrays for every sample, even where two samples share a node.
  assert.notEqual(inLeaf[0].stacktrace[0], inLeaf[1].stacktrace[0]);
  assert.notEqual(inLeaf[0].stacktrace, inLeaf[1].stacktrace);
  inLeaf[0].stacktrace[0][1] = 'changed';
  assert.equal(inLeaf[1].stacktrace[0][1], 'coldLeaf');
});

test('startTimeNanos is the wall-clock start of the run that ended', () => {
  const before = wallBefore();
  const id = profiling.start({ name: uniqueName('start-time'), samplingIntervalMicroseconds: 1000 });
  const after = wallAfter();
  const windows = [[before, after]];
  const reports = [];
  for (let i = 0; i < 2; i++) {
    busyLeaf(20);
    const collectBefore = wallBefore();
    reports.push(profiling.collect(id));
    windows.push([collectBefore, wallAfter()]);
  }
  busyLeaf(20);
  reports.push(profiling.stop(id));
  reports.forEach((report, i) => {
    const start = BigInt(report.startTimeNanos);
    const [low, high] = windows[i];
    assert.ok(start >= low && start <= high, `report ${i}: ${start} outside [${low}, ${high}]`);
  });
});

// The report's sample times, checked for density: at most one per interval
// over span, and the k-th emitted sample at least k intervals after the
// profile's start (a few microseconds before startTimeNanos at most).
function sampleTimes(report, intervalNs, span) {
  const start = BigInt(report.startTimeNanos);
  const times = report.stacktraces.map((r) => BigInt(r.timestamp));
  assert.ok(times.length > 0);
  assert.ok(BigInt(times.length) <= span / intervalNs + 2n, `${times.length} samples`);
  times.forEach((t, k) => {
    assert.ok(t - start >= BigInt(k) * intervalNs - 100000n, `sample ${k} too early`);
  });
  return { start, times };
}

for (const micros of [1000, 4000]) {
  test(`samples at ${micros} us lie inside the run, in order, at most one per interval`, () => {
    const intervalNs = BigInt(micros) * 1000n;
    const before = wallBefore();
    const id = profiling.start({ name: uniqueName('density'), samplingIntervalMicroseconds: micros });
    outerFrame(200);
    const report = profiling.stop(id);
    const after = wallAfter();
    const { start, times } = sampleTimes(report, intervalNs, after - before);
    times.forEach((t, k) => {
      assert.ok(t >= start, `sample ${k} before the run`);
      assert.ok(t <= after + 5n * MS, `sample ${k} after the run`);
      assert.ok(k === 0 || t >= times[k - 1], `sample ${k} out of order`);
    });
  });
}

test('the report keeps at most one sample per interval when the engine samples faster', () => {
  const name = uniqueName('oversampled');
  const id = profiling.start({ name, samplingIntervalMicroseconds: 100 });
  // The engine keeps its 100 us interval until its next profile start; the
  // report counts with 5 ms from now on.
  profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: 5000 });
  const intervalNs = 5n * MS;
  outerFrame(200);
  const report = profiling.stop(id);
  const after = wallAfter();
  sampleTimes(report, intervalNs, after - BigInt(report.startTimeNanos));
});

// The engine samples every 100 us while the report counts in 20 ms
// intervals: a stretch whose samples are all dropped leaves the report's
// lower bound behind, and the samples after it are then kept as densely as
// the engine took them until the bound catches up. A bound that moved on
// for dropped samples, or that restarted from each kept sample's own time,
// keeps at most one per interval there.
const ENGINE_US = 100;
function untracedStretch(ms) { return spin(ms); }
function tracedStretch(ms) { return spin(ms); }
function deepStretch(depth, ms) { return depth === 0 ? busyLeaf(ms) : deepStretch(depth - 1, ms) + 1; }
function rightAfterCollect(ms) { return spin(ms); }

// Offsets in ns from the run's start of the records whose stack holds fn.
function offsetsIn(report, fn) {
  const start = BigInt(report.startTimeNanos);
  return samplesIn(report, fn).map((r) => Number(BigInt(r.timestamp) - start));
}

// Even a starved sampler thread takes more than one sample per 20 ms.
const REPORT_US = 20000;

test('samples the filter drops leave the lower bound behind: the traced stretch after them keeps what the engine took', () => {
  const reportUs = REPORT_US;
  const options = { name: uniqueName('filter-backlog'), samplingIntervalMicroseconds: ENGINE_US, onlyFilteredStacktraces: true };
  const id = profiling.start(options);
  // The engine keeps its 100 us until the next profile start.
  profiling.getOrCreateCpuProfiler({ ...options, samplingIntervalMicroseconds: reportUs });
  const span = newSpan();
  profiling.addTraceIdFilter(id, span.traceId);
  untracedStretch(300);
  const ctx = {};
  profiling.enterContext(ctx, span.traceId, span.spanId);
  tracedStretch(25);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  assert.equal(samplesIn(report, 'untracedStretch').length, 0);
  const offsets = offsetsIn(report, 'tracedStretch');
  assert.ok(offsets.length >= 3, `only ${offsets.length} samples in the traced stretch`);
  // At most one per interval would leave them an interval apart or more.
  const meanGap = (offsets[offsets.length - 1] - offsets[0]) / (offsets.length - 1);
  assert.ok(
    meanGap < reportUs * 1000,
    `${offsets.length} samples ${(meanGap / 1000).toFixed(0)} us apart on average: the lower bound did not wait`,
  );
});

test('samples the cut-off drops during a collect leave the lower bound behind: the next run keeps its samples from the collect on', () => {
  const reportUs = REPORT_US;
  // Only the collect's end cuts samples off, however long it takes.
  const options = { name: uniqueName('cutoff-backlog'), samplingIntervalMicroseconds: ENGINE_US, maxSampleCutoffDelayMicroseconds: 1e12 };
  const id = profiling.start(options);
  // A long first run of deep stacks takes a while to report, and the engine
  // samples the next run every 100 us all the while.
  deepStretch(60, 300);
  assert.notEqual(profiling.collect(id), null);
  profiling.getOrCreateCpuProfiler({ ...options, samplingIntervalMicroseconds: reportUs });
  rightAfterCollect(20);
  const report = profiling.stop(id);
  // The bound still stands at the run's start, so the first sample after
  // the collect is kept. Had every sample of the collect moved it on by
  // 20 ms, it would stand far beyond this stretch.
  assert.ok(offsetsIn(report, 'rightAfterCollect').length > 0, 'no sample kept right after the collect');
});

test('cut-off delays at the limits of 64-bit nanoseconds still give reports', () => {
  for (const micros of [9223372036000000, -9223372036000000, 2 ** 53, -(2 ** 53), 1e300, -1e300, -1]) {
    const id = profiling.start({
      name: uniqueName('cutoff'),
      samplingIntervalMicroseconds: 1000,
      maxSampleCutoffDelayMicroseconds: micros,
    });
    outerFrame(15);
    const report = profiling.stop(id);
    assertReportShape(report, STOP_KEYS);
    assert.ok(report.stacktraces.length > 0, `delay ${micros} us`);
  }
});

test('start on a running profiler throws and applies none of its options', () => {
  const name = uniqueName('running');
  // Sparse and filtered: a start that leaked its options would make both dense.
  const sparseFiltered = { name, samplingIntervalMicroseconds: 20000, onlyFilteredStacktraces: true };
  const id = profiling.start(sparseFiltered);
  for (const options of [
    { name, samplingIntervalMicroseconds: 1000 },
    { name, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: false },
  ]) {
    assert.throws(() => profiling.start(options), {
      message: 'CpuProfiler: profiler already running.',
    });
  }
  assert.equal(profiling.startCpuProfiler(id), false);
  outerFrame(30);
  assert.equal(profiling.collect(id).stacktraces.length, 0);
  assert.equal(profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: 20000 }), id);
  const before = wallBefore();
  outerFrame(200);
  const report = profiling.stop(id);
  const durationNs = wallAfter() - before;
  assert.ok(report.stacktraces.length > 0);
  const count = report.stacktraces.length;
  assert.ok(BigInt(count) <= durationNs / (20n * MS) + 2n, `${count} samples`);
});

test('getOrCreateCpuProfiler on a running profiler keeps the run and its timeline', () => {
  const name = uniqueName('keep');
  const id = profiling.start({ name, samplingIntervalMicroseconds: 1000 });
  const context = {};
  profiling.enterContext(context, '0af7651916cd43dd8448eb211c80319c', '00f067aa0ba902b7');
  outerFrame(40);
  profiling.exitContext(context);
  assert.equal(profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: 1000 }), id);
  outerFrame(10);
  const report = profiling.collect(id);
  assert.notEqual(report, null);
  const attributed = report.stacktraces.filter((r) => r.spanId !== undefined);
  assert.ok(attributed.length > 0, 'the activation closed before the call was forgotten');
  assert.deepEqual([...attributed[0].spanId], [0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7]);
  assert.equal(Buffer.from(attributed[0].traceId).toString('hex'), '0af7651916cd43dd8448eb211c80319c');
  // Options replaced under the run: from now on only filtered samples count.
  const filtered = { name, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true };
  profiling.getOrCreateCpuProfiler(filtered);
  outerFrame(30);
  assert.equal(profiling.stop(id).stacktraces.length, 0);
});

test('a replaced sampling interval reaches the engine', () => {
  // Sampled every 20 ms a 300 ms run has about 15 samples; every 1 ms, about
  // 270. The report alone would let both through at a 1 ms interval.
  const dense = (report) => report.stacktraces.length > 2 * (300 / 20) + 5;
  const sparse = { samplingIntervalMicroseconds: 20000 };
  const fine = { samplingIntervalMicroseconds: 1000 };

  const a = uniqueName('idle-replaced');
  const idA = profiling.getOrCreateCpuProfiler({ name: a, ...sparse });
  assert.equal(profiling.getOrCreateCpuProfiler({ name: a, ...fine }), idA);
  assert.equal(profiling.startCpuProfiler(idA), true);
  outerFrame(300);
  let report = profiling.stop(idA);
  assert.ok(dense(report), `getOrCreateCpuProfiler on idle: ${report.stacktraces.length} samples`);

  const b = uniqueName('start-replaced');
  const idB = profiling.getOrCreateCpuProfiler({ name: b, ...sparse });
  assert.equal(profiling.start({ name: b, ...fine }), idB);
  outerFrame(300);
  report = profiling.stop(idB);
  assert.ok(dense(report), `start on idle: ${report.stacktraces.length} samples`);

  // On a running profiler the engine takes the interval from its next
  // profile start, which the collect makes.
  const c = uniqueName('running-replaced');
  const idC = profiling.start({ name: c, ...sparse });
  assert.equal(profiling.getOrCreateCpuProfiler({ name: c, ...fine }), idC);
  outerFrame(20);
  assert.notEqual(profiling.collect(idC), null);
  outerFrame(300);
  report = profiling.stop(idC);
  assert.ok(dense(report), `getOrCreateCpuProfiler on running: ${report.stacktraces.length} samples`);
});

test('start, collect, stop and startCpuProfiler cycles keep producing reports', () => {
  const options = { name: uniqueName('cycles'), samplingIntervalMicroseconds: 1000 };
  const id = profiling.start(options);
  // Ending after an odd and an even number of collects leaves the profile
  // index at both values when the next run begins.
  for (let cycle = 0; cycle < 5; cycle++) {
    if (cycle > 0) assert.equal(profiling.startCpuProfiler(id), true, `cycle ${cycle}`);
    for (let i = 0; i < cycle; i++) {
      busyLeaf(3);
      assertReportShape(profiling.collect(id), COLLECT_KEYS);
    }
    busyLeaf(3);
    assertReportShape(profiling.stop(id), STOP_KEYS);
    assert.equal(profiling.stop(id), null);
    assert.equal(profiling.collect(id), null);
  }
  assert.equal(profiling.start(options), id);
  busyLeaf(3);
  assertReportShape(profiling.collect(id), COLLECT_KEYS);
  assertReportShape(profiling.stop(id), STOP_KEYS);
});

test('200 collects in a row stay within a bounded resident size', () => {
  const id = profiling.start({ name: uniqueName('many'), samplingIntervalMicroseconds: 1000 });
  const cycle = () => {
    busyLeaf(1);
    const report = profiling.collect(id);
    assert.notEqual(report, null);
    assert.equal(Object.keys(report).length, 5);
  };
  for (let i = 0; i < 20; i++) cycle();
  global.gc();
  const baseline = process.memoryUsage().rss;
  for (let i = 0; i < 200; i++) cycle();
  global.gc();
  const grown = process.memoryUsage().rss - baseline;
  assertReportShape(profiling.stop(id), STOP_KEYS);
  // A timeline chunk kept per run would add about 300 MB.
  assert.ok(grown < 64 * 1024 * 1024, `RSS grew by ${(grown / 1048576).toFixed(1)} MB`);
});

test('a sampling interval of 0 runs and stops without hanging the process', async () => {
  // The engine's sampler spins at interval 0 and could starve the stop for
  // good; idle runs of two seconds hung now and then before the fix.
  const { spawn } = require('node:child_process');
  const source = `
    const { profiling } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const id = profiling.start({ name: 'zero', samplingIntervalMicroseconds: 0 });
    setTimeout(() => {
      const report = profiling.stop(id);
      console.log(JSON.stringify({ records: report.stacktraces.length }));
    }, 2000);`;
  // One at a time: each child's sampler keeps a core busy.
  const runOnce = () =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', source], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, out });
      });
    });
  const runs = [];
  for (let i = 0; i < 2; i++) runs.push(await runOnce());
  for (const { code, signal, out } of runs) {
    assert.equal(signal, null, 'the stop hung and the child was killed');
    assert.equal(code, 0);
    assert.ok(JSON.parse(out).records > 0);
  }
});
