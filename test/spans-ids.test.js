'use strict';
// The id forms the span tracker accepts, with the bytes that come out in the
// report, and the forms it refuses, with their messages: the add-on itself
// drops any other form without a word.
const test = require('node:test');
const assert = require('node:assert/strict');
const { profiling } = require('..');
const { createSpanTracker } = require('../spans');
const { spin, samplesIn } = require('./fixtures/spans');

const TRACE = '4bf92f3577b34da6a3ce929d0e0e4736';
const SPAN = '00f067aa0ba902b7';
const bytes = (hex) => Buffer.from(hex, 'hex');

// A Uint8Array and a Buffer that each look into the middle of a larger store.
function viewsOf(traceHex, spanHex) {
  const store = new ArrayBuffer(40);
  const traceId = new Uint8Array(store, 3, 16);
  traceId.set(bytes(traceHex));
  const spanId = Buffer.from(store, 24, 8);
  spanId.set(bytes(spanHex));
  new Uint8Array(store, 0, 3).fill(0xff);
  new Uint8Array(store, 32, 8).fill(0xee);
  return { traceId, spanId };
}

function inSpan() {
  return spin(25);
}

// [form, span given, trace id and span id in the report]
const ACCEPTED = [
  ['32 + 16 lower-case hex', { traceId: TRACE, spanId: SPAN }, [TRACE, SPAN]],
  ['upper-case hex', { traceId: TRACE.toUpperCase(), spanId: SPAN.toUpperCase() }, [TRACE, SPAN]],
  ['mixed-case hex', { traceId: '4BF92f3577B34da6A3ce929d0e0e4736', spanId: '00F067aa0BA902b7' }, [TRACE, SPAN]],
  ['64-bit trace id as 16 hex, widened', { traceId: 'a3ce929d0e0e4736', spanId: SPAN }, ['0000000000000000a3ce929d0e0e4736', SPAN]],
  ['Buffers of 16 and 8 bytes', { traceId: bytes(TRACE), spanId: bytes(SPAN) }, [TRACE, SPAN]],
  ['Uint8Arrays of 16 and 8 bytes', { traceId: new Uint8Array(bytes(TRACE)), spanId: new Uint8Array(bytes(SPAN)) }, [TRACE, SPAN]],
  ['views into larger buffers', viewsOf(TRACE, SPAN), [TRACE, SPAN]],
  ['64-bit trace id as 8 bytes, widened', { traceId: bytes('a3ce929d0e0e4736'), spanId: SPAN }, ['0000000000000000a3ce929d0e0e4736', SPAN]],
  ['trace id with a single non-zero digit', { traceId: '00000000000000000000000000000001', spanId: '0000000000000001' },
    ['00000000000000000000000000000001', '0000000000000001']],
];

test('accepted id forms come out in the report as these bytes', async () => {
  const tracker = createSpanTracker();
  const rows = [];
  for (const [form, span] of ACCEPTED) {
    const id = profiling.start({ name: 'tracker-ids', samplingIntervalMicroseconds: 200 });
    await tracker.run(span, async () => {
      await null;
      inSpan();
    });
    const samples = samplesIn(profiling.stop(id), 'inSpan');
    const seen = [...new Set(samples.map((r) => (r.traceId ? `${r.traceId.toString('hex')} ${r.spanId.toString('hex')}` : 'none')))];
    rows.push([form, samples.length >= 3 ? seen : `${samples.length} samples`]);
  }
  tracker.disable();
  assert.deepEqual(rows, ACCEPTED.map(([form, , [traceHex, spanHex]]) => [form, [`${traceHex} ${spanHex}`]]));
});

const TRACE_FORMS = '32 hex characters, 16 hex characters (a 64-bit id), or a Buffer or Uint8Array of 16 or 8 bytes';
const SPAN_FORMS = '16 hex characters, or a Buffer or Uint8Array of 8 bytes';

// [form, span given, message]
const REFUSED = [
  ['31 hex characters', { traceId: TRACE.slice(1), spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a string of 31 characters)`],
  ['33 hex characters', { traceId: `${TRACE}0`, spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a string of 33 characters)`],
  ['0x and 32 hex characters', { traceId: `0x${TRACE}`, spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a string of 34 characters)`],
  ['32 characters, not all hex', { traceId: `${TRACE.slice(0, 31)}g`, spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a string of 32 characters)`],
  ['a BigInt', { traceId: 0x4bf92f3577b34da6n, spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a bigint)`],
  ['a number', { traceId: 12345, spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a number)`],
  ['missing', { spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a undefined)`],
  ['all zeros', { traceId: '00000000000000000000000000000000', spanId: SPAN }, `traceId must be ${TRACE_FORMS}, not all zeros (got a string of 32 characters)`],
  ['16 zeros, widened to all zeros', { traceId: '0000000000000000', spanId: SPAN }, `traceId must be ${TRACE_FORMS}, not all zeros (got a string of 16 characters)`],
  ['a Buffer of 12 bytes', { traceId: Buffer.alloc(12, 1), spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a Buffer of 12 bytes)`],
  ['a Uint16Array', { traceId: new Uint16Array(8).fill(1), spanId: SPAN }, `traceId must be ${TRACE_FORMS} (got a Uint16Array)`],
  ['a span id of 15 hex characters', { traceId: TRACE, spanId: SPAN.slice(1) }, `spanId must be ${SPAN_FORMS} (got a string of 15 characters)`],
  ['a span id of 32 hex characters', { traceId: TRACE, spanId: TRACE }, `spanId must be ${SPAN_FORMS} (got a string of 32 characters)`],
  ['a span id of 16 bytes', { traceId: TRACE, spanId: bytes(TRACE) }, `spanId must be ${SPAN_FORMS} (got a Buffer of 16 bytes)`],
  ['a span id of all zeros', { traceId: TRACE, spanId: '0000000000000000' }, `spanId must be ${SPAN_FORMS}, not all zeros (got a string of 16 characters)`],
  ['a span id as a BigInt', { traceId: TRACE, spanId: 0xb7n }, `spanId must be ${SPAN_FORMS} (got a bigint)`],
  ['a span that is a string', `${TRACE}-${SPAN}`, 'span must be an object with traceId and spanId (got a string of 49 characters)'],
];

test('other id forms throw a TypeError naming the field and the accepted forms', () => {
  const calls = [];
  const counting = {
    enterContext: (...args) => calls.push(args),
    exitContext: (...args) => calls.push(args),
  };
  const tracker = createSpanTracker({ profiling: counting });
  const rows = REFUSED.map(([form, span]) => {
    try {
      tracker.run(span, () => calls.push('ran'));
      return [form, 'no error'];
    } catch (err) {
      return [form, err.name, err.message];
    }
  });
  assert.deepEqual(rows, REFUSED.map(([form, , message]) => [form, 'TypeError', message]));
  assert.deepEqual(calls, [], 'fn never ran and nothing reached the profiler');
  tracker.disable();
});

test('ids are recorded in lower case, so that lower-case trace-id filters select them', async () => {
  const tracker = createSpanTracker();
  const id = profiling.start({ name: 'tracker-filtered', samplingIntervalMicroseconds: 200, onlyFilteredStacktraces: true });
  profiling.addTraceIdFilter(id, TRACE);
  await tracker.run({ traceId: TRACE.toUpperCase(), spanId: SPAN.toUpperCase() }, async () => {
    await null;
    inSpan();
  });
  const samples = samplesIn(profiling.stop(id), 'inSpan');
  tracker.disable();
  assert.ok(samples.length >= 3, `${samples.length} samples`);
  assert.deepEqual([...new Set(samples.map((r) => r.traceId && r.traceId.toString('hex')))], [TRACE]);
});
