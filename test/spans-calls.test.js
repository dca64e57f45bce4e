'use strict';
// When the span tracker calls the add-on: only while a profiler may be
// running, never after disable(), counted through a wrapped profiling
// object. Each case runs in a fresh process: which profilers ran before is
// process-wide.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

const PRELUDE = `
  const { profiling } = require('.');
  const { createSpanTracker } = require('./spans');
  const { spin, samplesIn, idsOf, newSpan, label } = require('./test/fixtures/spans');
  const calls = { enter: 0, exit: 0 };
  const counted = {
    ...profiling,
    enterContext(...args) { calls.enter++; return profiling.enterContext(...args); },
    exitContext(...args) { calls.exit++; return profiling.exitContext(...args); },
  };
  // A span's work across every kind of hop; the counts once it has settled.
  async function hops(tracker) {
    await tracker.run(newSpan(), async () => {
      await null;
      await new Promise((r) => setTimeout(r, 1));
      await new Promise((r) => setImmediate(r));
      await new Promise((r) => process.nextTick(r));
    });
    await new Promise((r) => setTimeout(r, 5));
    return { ...calls };
  }
`;

test('no call while no profiler runs, calls while one does, none after stop or disable()', () => {
  const result = childJson(`${PRELUDE}
    (async () => {
      const tracker = createSpanTracker({ profiling: counted });
      const phases = {};
      phases.noProfiler = await hops(tracker);
      const id = profiling.start({ name: 'calls', samplingIntervalMicroseconds: 1000 });
      phases.started = await hops(tracker);
      profiling.stop(id);
      phases.stopped = await hops(tracker);
      counted.startCpuProfiler(id);
      phases.restarted = await hops(tracker);
      tracker.disable();
      phases.disabled = await hops(tracker);
      profiling.stop(id);
      console.log(JSON.stringify(phases));
    })();
  `, { timeout: 60000 });
  const { noProfiler, started, stopped, restarted, disabled } = result;
  assert.deepEqual(noProfiler, { enter: 0, exit: 0 });
  assert.ok(started.enter > 0, JSON.stringify(result));
  assert.equal(started.exit, started.enter, 'every activation was closed');
  assert.deepEqual(stopped, started);
  assert.ok(restarted.enter > stopped.enter, JSON.stringify(result));
  assert.equal(restarted.exit, restarted.enter);
  assert.deepEqual(disabled, restarted);
});

test('a tracker made while a profiler already runs attributes from its first span', () => {
  // The profiler was started before anything could watch it start.
  const result = childJson(`${PRELUDE}
    function inSpan() { return spin(25); }
    const id = profiling.start({ name: 'before', samplingIntervalMicroseconds: 200 });
    const tracker = createSpanTracker({ profiling: counted });
    const span = newSpan();
    tracker.run(span, async () => {
      await null;
      inSpan();
    }).then(() => {
      const samples = samplesIn(profiling.stop(id), 'inSpan').map(idsOf);
      console.log(JSON.stringify({ expected: label(span), samples, calls }));
    });
  `, { timeout: 60000 });
  assert.ok(result.samples.length >= 3, JSON.stringify(result));
  assert.deepEqual(result.samples.filter((ids) => ids !== result.expected), []);
  assert.ok(result.calls.enter > 0);
});

test('ids are converted once per span: every hop passes the same lower-case strings', () => {
  // The Buffer's bytes are read through its buffer property: counting the
  // reads counts the conversions.
  const result = childJson(`${PRELUDE}
    const passed = [];
    const recording = {
      ...counted,
      enterContext(context, traceId, spanId) {
        passed.push([typeof traceId, typeof spanId, traceId, spanId]);
        return counted.enterContext(context, traceId, spanId);
      },
    };
    let reads = 0;
    const traceId = Buffer.from('4BF92F3577B34DA6A3CE929D0E0E4736', 'hex');
    const store = traceId.buffer;
    Object.defineProperty(traceId, 'buffer', { get() { reads++; return store; } });
    const span = { traceId, spanId: '00F067AA0BA902B7' };
    const id = profiling.start({ name: 'once', samplingIntervalMicroseconds: 1000 });
    const tracker = createSpanTracker({ profiling: recording });
    (async () => {
      await tracker.run(span, async () => {
        for (let i = 0; i < 5; i++) {
          await null;
          await new Promise((r) => setTimeout(r, 1));
          await new Promise((r) => setImmediate(r));
        }
      });
      profiling.stop(id);
      const distinct = [...new Set(passed.map((p) => p.join(' ')))];
      console.log(JSON.stringify({ reads, hops: passed.length, distinct }));
    })();
  `, { timeout: 60000 });
  assert.ok(result.hops >= 10, JSON.stringify(result));
  assert.equal(result.reads, 1);
  assert.deepEqual(result.distinct, ['string string 4bf92f3577b34da6a3ce929d0e0e4736 00f067aa0ba902b7']);
});
