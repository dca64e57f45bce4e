'use strict';
// Attribution when a run holds many activations: interleaved and nested
// contexts between thousands of empty enter/exit pairs, so that every 100 ms
// bucket holds thousands of activations over many pages.
const test = require('node:test');
const assert = require('node:assert/strict');
const { profiling } = require('..');
const { newSpan, samplesIn, idsOf, label, expectSamples, withEnoughSamples } = require('./fixtures/spans');
const { threadCpuMs } = require('./fixtures/cpu_slices');

function busy(us) {
  const end = process.hrtime.bigint() + BigInt(us) * 1000n;
  let x = 0;
  while (process.hrtime.bigint() < end) x++;
  return x;
}

// Each task's work runs in its own function, a quiet stretch on either side,
// so a sample in it lies well inside its activation.
function quiet() { return busy(30); }
function work0(us) { return busy(us); }
function work1(us) { return busy(us); }
function work2(us) { return busy(us); }
function nested2(us) { return busy(us); }
function outside(us) { return busy(us); }
const WORK = [work0, work1, work2];

test('interleaved and nested contexts under many activations: every sample keeps its span', () => withEnoughSamples(() => {
  const id = profiling.start({ name: 'attribution-load', samplingIntervalMicroseconds: 100 });
  const contexts = [{}, {}, {}];
  const spans = [newSpan(), newSpan(), newSpan()];
  const inner = newSpan();
  const filler = {};
  const fillerSpan = newSpan();
  // 1.5 s of this thread's CPU time rather than of wall time: on a loaded
  // machine the sampler sees the thread only while it runs.
  const cpuEnd = threadCpuMs() + 1500;
  const giveUp = Date.now() + 60000;
  for (let task = 0; threadCpuMs() < cpuEnd && Date.now() < giveUp; task++) {
    const k = task % 3;
    // Another context stays open across this task's own.
    const other = contexts[(k + 1) % 3];
    profiling.enterContext(other, spans[(k + 1) % 3].traceId, spans[(k + 1) % 3].spanId);
    profiling.enterContext(contexts[k], spans[k].traceId, spans[k].spanId);
    quiet();
    WORK[k](300);
    if (k === 2) {
      profiling.enterContext(contexts[k], inner.traceId, inner.spanId);
      quiet();
      nested2(200);
      quiet();
      profiling.exitContext(contexts[k]);
      quiet();
    }
    quiet();
    profiling.exitContext(contexts[k]);
    profiling.exitContext(other);
    quiet();
    outside(100);
    quiet();
    for (let i = 0; i < 300; i++) {
      profiling.enterContext(filler, fillerSpan.traceId, fillerSpan.spanId);
      profiling.exitContext(filler);
    }
  }
  const report = profiling.stop(id);
  const expect = [
    ['work0', label(spans[0])],
    ['work1', label(spans[1])],
    ['work2', label(spans[2])],
    ['nested2', label(inner)],
    ['outside', null],
  ];
  for (const [fn, expected] of expect) {
    const samples = samplesIn(report, fn);
    expectSamples(report, fn, 20);
    const wrong = samples.map(idsOf).filter((ids) => ids !== expected);
    assert.deepEqual(wrong, [], fn);
  }
  // Every record has id buffers of its own: writing into one changes no other.
  const attributed = report.stacktraces.filter((r) => 'spanId' in r);
  const buffers = attributed.flatMap((r) => [r.spanId, r.traceId]);
  assert.equal(new Set(buffers).size, buffers.length);
  const before = attributed.map(idsOf);
  if (attributed.length === 0) return; // a starved run, which runs again
  attributed[0].spanId.fill(0xff);
  attributed[0].traceId.fill(0xff);
  assert.deepEqual(attributed.slice(1).map(idsOf), before.slice(1));
}));
