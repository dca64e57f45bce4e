'use strict';
// CPU reports are built from own data properties: accessors and read-only
// values that a library puts on Object.prototype or Array.prototype, named
// like a report key or an array index, neither run inside collect and stop
// nor take a key away.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

// Runs in a fresh process: the prototypes are changed there, only around the
// report calls, and put back before the reports are read.
const child = (variant) => `
const { profiling } = require(process.env.NATIVE_EXT_ROOT);
const { spin } = require(process.env.NATIVE_EXT_ROOT + '/test/fixtures/spans');
const KEYS = ['stacktraces', 'startTimeNanos', 'profilerStartDuration', 'profilerStopDuration',
  'profilerProcessingStepDuration', 'timestamp', 'stacktrace', 'spanId', 'traceId'];
const INDICES = Array.from({ length: 512 }, (_, i) => String(i));
let calls = 0;
function install() {
  for (const proto of [Object.prototype, Array.prototype]) {
    for (const key of [...KEYS, ...INDICES]) {
      const descriptor = ${JSON.stringify(variant)} === 'throwing accessors'
        ? { get() { calls++; throw new Error('getter ran'); },
            set(v) { calls++; throw new Error('setter ran'); }, configurable: true }
        : { value: 'inherited', writable: false, configurable: true };
      Object.defineProperty(proto, key, descriptor);
    }
  }
}
function uninstall() {
  for (const proto of [Object.prototype, Array.prototype]) {
    for (const key of [...KEYS, ...INDICES]) delete proto[key];
  }
}
function guarded(fn) {
  install();
  let result, threw = null;
  try { result = fn(); } catch (err) { threw = String(err && err.message); }
  uninstall();
  return { result, threw };
}
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
function shape(report) {
  const recordKeys = new Set();
  let badStacks = 0, badFrames = 0, badIds = 0;
  for (const r of report.stacktraces) {
    recordKeys.add(Object.keys(r).join(','));
    const s = r.stacktrace;
    if (!Array.isArray(s) || s.length === 0) badStacks++;
    for (let k = 0; k < s.length; k++) {
      const f = s[k];
      if (!own(s, k) || !Array.isArray(f) || f.length !== 4 || ![0, 1, 2, 3].every((i) => own(f, i)) ||
          typeof f[0] !== 'string' || typeof f[1] !== 'string' || typeof f[2] !== 'number' ||
          typeof f[3] !== 'number') badFrames++;
    }
    if ('spanId' in r && (!Buffer.isBuffer(r.spanId) || r.spanId.toString('hex') !== '00f067aa0ba902b7' ||
        !Buffer.isBuffer(r.traceId) || r.traceId.toString('hex') !== '0af7651916cd43dd8448eb211c80319c')) badIds++;
  }
  const indices = report.stacktraces.every((_, i) => own(report.stacktraces, i));
  return { keys: Object.keys(report), records: report.stacktraces.length, recordKeys: [...recordKeys].sort(),
    badStacks, badFrames, badIds, indices, startTimeNanos: typeof report.startTimeNanos };
}
function work() {
  const ctx = {};
  profiling.enterContext(ctx, '0af7651916cd43dd8448eb211c80319c', '00f067aa0ba902b7');
  spin(60);
  profiling.exitContext(ctx);
  spin(40);
}
const id = profiling.start({ name: 'prototype-report', samplingIntervalMicroseconds: 1000 });
work();
const collected = guarded(() => profiling.collect(id));
work();
const stopped = guarded(() => profiling.stop(id));
console.log(JSON.stringify({
  calls,
  collect: { threw: collected.threw, ...(collected.result ? shape(collected.result) : { missing: true }) },
  stop: { threw: stopped.threw, ...(stopped.result ? shape(stopped.result) : { missing: true }) },
}));
`;

for (const variant of ['throwing accessors', 'read-only inherited values']) {
  test(`collect and stop reports are whole with ${variant} on the prototypes`, () => {
    const out = childJson(child(variant), { timeout: 120000 });
    assert.equal(out.calls, 0, 'no accessor on a prototype ran');
    const expected = {
      collect: ['stacktraces', 'startTimeNanos', 'profilerStartDuration', 'profilerStopDuration',
        'profilerProcessingStepDuration'],
      stop: ['stacktraces', 'startTimeNanos'],
    };
    for (const call of ['collect', 'stop']) {
      const r = out[call];
      assert.equal(r.threw, null, `${call} threw`);
      assert.deepEqual(r.keys, expected[call], call);
      assert.equal(r.startTimeNanos, 'string', call);
      assert.ok(r.records >= 20, `${call}: only ${r.records} records`);
      assert.ok(r.indices, `${call}: every record is an own element`);
      // Records inside the span carry both ids, the others none.
      assert.deepEqual(r.recordKeys, ['timestamp,stacktrace', 'timestamp,stacktrace,spanId,traceId'], call);
      assert.equal(r.badStacks, 0, call);
      assert.equal(r.badFrames, 0, call);
      assert.equal(r.badIds, 0, call);
    }
  });
}
