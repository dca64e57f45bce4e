'use strict';
const nodeTest = require('node:test');
const assert = require('node:assert/strict');
const { profiling } = require('..');
const { spin, newSpan, samplesIn, idsOf, label, expectSamples, withEnoughSamples } = require('./fixtures/spans');
const { childJson } = require('./helpers/run_child');

// Each phase of a test busy-loops in its own named function, so a sample's
// stack tells which phase it was taken in.
function outsideWork(ms) { return spin(ms); }
function insideWork(ms) { return spin(ms); }
function afterIdleEnter(ms) { return spin(ms); }
function outerBefore(ms) { return spin(ms); }
function innerWork(ms) { return spin(ms); }
function outerAfter(ms) { return spin(ms); }
function upperCaseWork(ms) { return spin(ms); }
function nonHexWork(ms) { return spin(ms); }
function rejectedWork(ms) { return spin(ms); }
function convertedWork(ms) { return spin(ms); }
function loneSurrogateWork(ms) { return spin(ms); }
function surrogatePairWork(ms) { return spin(ms); }
function underBadContexts(ms) { return spin(ms); }
function afterBadExits(ms) { return spin(ms); }
function underThrowingIds(ms) { return spin(ms); }
function beforeCollect(ms) { return spin(ms); }
function beforeStop(ms) { return spin(ms); }
function afterRestart(ms) { return spin(ms); }
function afterCollect(ms) { return spin(ms); }
function betweenCollects(ms) { return spin(ms); }
function deepest(ms) { return spin(ms); }
function halfwayOut(ms) { return spin(ms); }
function outermost(ms) { return spin(ms); }
function afterAllExits(ms) { return spin(ms); }
function representationWork(ms) { return spin(ms); }
function representationRejected(ms) { return spin(ms); }
function repeatedWork(ms) { return spin(ms); }
function alternatingA(ms) { return spin(ms); }
function alternatingB(ms) { return spin(ms); }
function afterGcWork(ms) { return spin(ms); }
function reentrantWork(ms) { return spin(ms); }
function copiesWork(ms) { return spin(ms); }
function repeatedRejected(ms) { return spin(ms); }
function innerInBoth(ms) { return spin(ms); }
function outerInFirstOnly(ms) { return spin(ms); }
function firstOnly(ms) { return spin(ms); }
function bothOpenFirstClosesFirst(ms) { return spin(ms); }
function secondOnly(ms) { return spin(ms); }
function bothOpenSecondClosesFirst(ms) { return spin(ms); }
function firstOnlyAgain(ms) { return spin(ms); }

const MIN_SAMPLES = 5;
// Every scenario counts the samples of its phases, and runs again when the
// sampler was starved (see withEnoughSamples).
const test = (name, body) => nodeTest(name, () => withEnoughSamples(body));
let nameCount = 0;

function startProfiler(extra = {}) {
  return profiling.start({
    name: `contexts-${nameCount++}`,
    samplingIntervalMicroseconds: 1000,
    ...extra,
  });
}

// Every sample taken in fn carries span's ids (none when span is null), and
// there were enough samples for that to mean something.
function expectIn(report, fn, span) {
  const samples = samplesIn(report, fn);
  expectSamples(report, fn, MIN_SAMPLES);
  for (const record of samples) {
    if (span === null) {
      assert.deepEqual(Object.keys(record), ['timestamp', 'stacktrace'], fn);
    } else {
      assert.deepEqual(Object.keys(record), ['timestamp', 'stacktrace', 'spanId', 'traceId'], fn);
      assert.ok(Buffer.isBuffer(record.spanId) && Buffer.isBuffer(record.traceId));
      assert.equal(record.spanId.length, 8);
      assert.equal(record.traceId.length, 16);
    }
    assert.equal(idsOf(record), span === null ? null : label(span), fn);
  }
}

function expectNoIdsAnywhere(report) {
  const attributed = report.stacktraces.filter((r) => 'spanId' in r || 'traceId' in r);
  assert.deepEqual(attributed.map(idsOf), []);
}

// In a process of its own: it needs a registry without any profiler.
test('with no profiler the ids are not even read', () => {
  const out = childJson(`
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    let reads = 0;
    const probe = { toString() { reads++; return 'x'; } };
    profiling.enterContext({}, probe, probe);
    profiling.exitContext({});
    console.log(JSON.stringify({ reads }));
  `);
  assert.deepEqual(out, { reads: 0 });
});

test('a stopped profiler converts the ids but records nothing', () => {
  const id = profiling.getOrCreateCpuProfiler({
    name: 'contexts-idle',
    samplingIntervalMicroseconds: 1000,
  });
  let reads = 0;
  const span = newSpan();
  const probe = { toString() { reads++; return span.traceId; } };
  const ctx = {};
  profiling.enterContext(ctx, probe, span.spanId);
  assert.equal(reads, 1);
  // Starting keeps the per-run state: an enter recorded while idle would
  // still be open and be closed by the exit below.
  assert.equal(profiling.startCpuProfiler(id), true);
  afterIdleEnter(100);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  expectIn(report, 'afterIdleEnter', null);
});

test('samples inside an activation carry its ids, samples outside none', () => {
  const id = startProfiler();
  const span = newSpan();
  const ctx = {};
  outsideWork(60);
  profiling.enterContext(ctx, span.traceId, span.spanId);
  insideWork(120);
  profiling.exitContext(ctx);
  outsideWork(60);
  const report = profiling.stop(id);
  expectIn(report, 'insideWork', span);
  expectIn(report, 'outsideWork', null);
  const inside = samplesIn(report, 'insideWork')[0];
  assert.deepEqual(inside.traceId, Buffer.from(span.traceId, 'hex'));
  assert.deepEqual(inside.spanId, Buffer.from(span.spanId, 'hex'));
});

test('nested activations on one context attribute the inner span', () => {
  const id = startProfiler();
  const outer = newSpan();
  const inner = { traceId: outer.traceId, spanId: newSpan().spanId };
  const ctx = {};
  profiling.enterContext(ctx, outer.traceId, outer.spanId);
  outerBefore(60);
  profiling.enterContext(ctx, inner.traceId, inner.spanId);
  innerWork(80);
  profiling.exitContext(ctx);
  outerAfter(60);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  expectIn(report, 'outerBefore', outer);
  expectIn(report, 'innerWork', inner);
  expectIn(report, 'outerAfter', outer);
});

test('ids are recorded as given: upper-case hex and non-hex text', () => {
  const id = startProfiler();
  const span = newSpan();
  const ctx = {};
  profiling.enterContext(ctx, span.traceId.toUpperCase(), span.spanId.toUpperCase());
  upperCaseWork(80);
  profiling.exitContext(ctx);
  // Not hex at all, yet of the right length: accepted. A non-digit in the
  // high position gives nibble 15, in the low position the byte 255.
  profiling.enterContext(ctx, 'zz'.repeat(16), 'g0'.repeat(8));
  nonHexWork(80);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  expectIn(report, 'upperCaseWork', span);
  expectIn(report, 'nonHexWork', { traceId: 'ff'.repeat(16), spanId: 'f0'.repeat(8) });
});

test('ids of the wrong shape record nothing', () => {
  const { traceId, spanId } = newSpan();
  const cases = [
    [traceId.slice(1), spanId],
    [traceId + 'a', spanId],
    [traceId, spanId.slice(1)],
    [traceId, spanId + 'a'],
    ['0'.repeat(32), spanId],
    [traceId, '0'.repeat(16)],
    [traceId], // span converts to the 9 bytes "undefined"
    [],
    [123, spanId],
    [null, spanId],
    [traceId, true],
    [{ toString: () => traceId.slice(2) }, spanId],
    [new String(traceId + 'ab'), spanId],
    [[...traceId], spanId], // "0,a,f,..."
    // 32 and 16 UTF-16 units, but a lone surrogate takes 3 UTF-8 bytes.
    ['a'.repeat(31) + '\uD800', spanId],
    [traceId, 'b'.repeat(15) + '\uDC00'],
  ];
  const id = startProfiler();
  const ctx = {};
  for (const args of cases) {
    profiling.enterContext(ctx, ...args);
    rejectedWork(25);
    profiling.exitContext(ctx);
  }
  const report = profiling.stop(id);
  expectSamples(report, 'rejectedWork', MIN_SAMPLES);
  expectNoIdsAnywhere(report);
});

test('values whose text has the right length are accepted', () => {
  const span = newSpan();
  const cases = [
    // A single non-zero digit is enough.
    [['0'.repeat(31) + '1', '0'.repeat(15) + '1'], { traceId: '0'.repeat(31) + '1', spanId: '0'.repeat(15) + '1' }],
    [[new String(span.traceId), { toString: () => span.spanId }], span],
    [[span.traceId, 1234567890123456], { traceId: span.traceId, spanId: '1234567890123456' }],
  ];
  const id = startProfiler();
  const ctx = {};
  const expected = [];
  for (const [args, ids] of cases) {
    profiling.enterContext(ctx, ...args);
    convertedWork(40);
    profiling.exitContext(ctx);
    expected.push(label(ids));
  }
  const report = profiling.stop(id);
  const seen = new Set(samplesIn(report, 'convertedWork').map(idsOf));
  assert.deepEqual([...seen].sort(), [...expected].sort());
});

test('a lone surrogate counts as the three bytes of U+FFFD', () => {
  const id = startProfiler();
  const ctx = {};
  profiling.enterContext(ctx, 'a'.repeat(29) + '\uD800', 'b'.repeat(13) + '\uDFFF');
  loneSurrogateWork(80);
  profiling.exitContext(ctx);
  // A valid pair is one 4-byte character: 28 + 4 bytes.
  profiling.enterContext(ctx, 'c'.repeat(28) + '\u{1F600}', 'd'.repeat(16));
  surrogatePairWork(80);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  // EF BF BD (or F0 9F 98 80) paired with hex digits decodes to ff ff.
  expectIn(report, 'loneSurrogateWork', { traceId: 'aa'.repeat(14) + 'ffff', spanId: 'bb'.repeat(6) + 'ffff' });
  expectIn(report, 'surrogatePairWork', { traceId: 'cc'.repeat(14) + 'ffff', spanId: 'dd'.repeat(8) });
});

test('contexts that are not objects are ignored and disturb no other context', () => {
  const id = startProfiler();
  const held = newSpan();
  const other = newSpan();
  const ctx = {};
  const notObjects = [undefined, null, 0, 42, -1, 1.5, NaN, '', 'ctx', true, 10n, Symbol('s')];
  profiling.enterContext(ctx, held.traceId, held.spanId);
  profiling.enterContext();
  for (const value of notObjects) profiling.enterContext(value, other.traceId, other.spanId);
  underBadContexts(80);
  // Had any of them been recorded, closing it now would attribute the
  // samples above to it; had any exit reached ctx, the ones below would lose
  // held's ids. So would an exit of an object context that was never entered.
  for (const value of notObjects) profiling.exitContext(value);
  profiling.exitContext();
  profiling.exitContext({});
  afterBadExits(80);
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  expectIn(report, 'underBadContexts', held);
  expectIn(report, 'afterBadExits', held);
});

test('ids whose conversion throws are ignored without an exception', () => {
  const id = startProfiler();
  const held = newSpan();
  const ctx = {};
  const throwing = { toString() { throw new Error('no text'); } };
  const unconvertible = { toString() { return {}; }, valueOf() { return {}; } };
  const bad = [
    [throwing, held.spanId],
    [held.traceId, throwing],
    [Symbol('trace'), held.spanId],
    [held.traceId, Symbol('span')],
    [unconvertible, held.spanId],
    [Object.create(null), held.spanId],
  ];
  profiling.enterContext(ctx, held.traceId, held.spanId);
  for (const args of bad) {
    assert.doesNotThrow(() => profiling.enterContext(ctx, ...args));
  }
  underThrowingIds(80);
  // The one exit closes held; anything pushed above it would take that exit.
  profiling.exitContext(ctx);
  const report = profiling.stop(id);
  expectIn(report, 'underThrowingIds', held);
});

test('an activation open across a collect is attributed in neither report', () => {
  const id = startProfiler();
  const across = newSpan();
  const between = newSpan();
  const ctx = {};
  const ctx2 = {};
  profiling.enterContext(ctx, across.traceId, across.spanId);
  beforeCollect(80);
  const first = profiling.collect(id);
  afterCollect(80);
  profiling.exitContext(ctx);
  profiling.enterContext(ctx2, between.traceId, between.spanId);
  betweenCollects(80);
  profiling.exitContext(ctx2);
  const second = profiling.stop(id);
  expectIn(first, 'beforeCollect', null);
  expectNoIdsAnywhere(first);
  expectIn(second, 'afterCollect', null);
  expectIn(second, 'betweenCollects', between);
});

test('two contexts open at once attribute the span entered last, whichever closes first', () => {
  const id = startProfiler();
  const first = newSpan();
  const second = newSpan();
  const a = {};
  const b = {};
  // The first closes first, so it is filed first: filing order must not decide.
  profiling.enterContext(a, first.traceId, first.spanId);
  firstOnly(60);
  profiling.enterContext(b, second.traceId, second.spanId);
  bothOpenFirstClosesFirst(80);
  profiling.exitContext(a);
  secondOnly(60);
  profiling.exitContext(b);
  // The second closes first, and is filed first.
  profiling.enterContext(a, first.traceId, first.spanId);
  profiling.enterContext(b, second.traceId, second.spanId);
  bothOpenSecondClosesFirst(80);
  profiling.exitContext(b);
  firstOnlyAgain(60);
  profiling.exitContext(a);
  const report = profiling.stop(id);
  expectIn(report, 'firstOnly', first);
  expectIn(report, 'bothOpenFirstClosesFirst', second);
  expectIn(report, 'secondOnly', second);
  expectIn(report, 'bothOpenSecondClosesFirst', second);
  expectIn(report, 'firstOnlyAgain', first);
});

test('an activation open across a stop and the next start is attributed in neither run', () => {
  const id = startProfiler();
  const across = newSpan();
  const ctx = {};
  profiling.enterContext(ctx, across.traceId, across.spanId);
  beforeStop(60);
  const first = profiling.stop(id);
  assert.equal(profiling.startCpuProfiler(id), true);
  afterRestart(80);
  // The stop forgot the activation: this exit finds nothing to close.
  profiling.exitContext(ctx);
  const second = profiling.stop(id);
  expectIn(first, 'beforeStop', null);
  expectIn(second, 'afterRestart', null);
  expectNoIdsAnywhere(second);
});

test('forty nested levels close in reverse order', () => {
  const id = startProfiler();
  const trace = newSpan().traceId;
  const levels = Array.from({ length: 40 }, () => ({ traceId: trace, spanId: newSpan().spanId }));
  const ctx = {};
  for (const level of levels) profiling.enterContext(ctx, level.traceId, level.spanId);
  deepest(60);
  for (let i = 0; i < 20; i++) profiling.exitContext(ctx);
  halfwayOut(60);
  for (let i = 0; i < 19; i++) profiling.exitContext(ctx);
  outermost(60);
  profiling.exitContext(ctx);
  profiling.exitContext(ctx); // one too many: nothing left
  afterAllExits(60);
  const report = profiling.stop(id);
  expectIn(report, 'deepest', levels[39]);
  expectIn(report, 'halfwayOut', levels[19]);
  expectIn(report, 'outermost', levels[0]);
  expectIn(report, 'afterAllExits', null);
});

test('each running profiler keeps its own stacks', () => {
  const first = startProfiler();
  const outer = newSpan();
  const inner = newSpan();
  const ctx = {};
  profiling.enterContext(ctx, outer.traceId, outer.spanId);
  const second = startProfiler();
  profiling.enterContext(ctx, inner.traceId, inner.spanId);
  innerInBoth(60);
  profiling.exitContext(ctx);
  outerInFirstOnly(60);
  // Closes outer in the first; the second never saw it and has no entry.
  profiling.exitContext(ctx);
  const secondReport = profiling.stop(second);
  const firstReport = profiling.stop(first);
  expectIn(firstReport, 'innerInBoth', inner);
  expectIn(firstReport, 'outerInFirstOnly', outer);
  expectIn(secondReport, 'innerInBoth', inner);
  expectIn(secondReport, 'outerInFirstOnly', null);
});

test('an id counts by its UTF-8 bytes whatever the string is made of', () => {
  const span = newSpan();
  // Built at run time: a concatenation, and a slice of a two-byte string
  // that holds only ASCII (both 32 and 16 units, like plain ids).
  const joined = (text) => text.slice(0, 8) + text.slice(8);
  const twoByte = (text) => ('\u0100' + text).slice(1);
  const accepted = [
    [[joined(span.traceId), joined(span.spanId)], span],
    [[twoByte(span.traceId), twoByte(span.spanId)], span],
    // Latin-1 characters past ASCII take two bytes each: 16 and 8 of them
    // make 32 and 16 bytes (C3 A9, which decodes to ff).
    [['\u00e9'.repeat(16), '\u00e9'.repeat(8)], { traceId: 'ff'.repeat(16), spanId: 'ff'.repeat(8) }],
  ];
  const rejected = [
    // 32 and 16 units, one of them two bytes long.
    ['\u00e9' + span.traceId.slice(1), span.spanId],
    [span.traceId, '\u00e9' + span.spanId.slice(1)],
    ['\u0100' + span.traceId.slice(1), span.spanId],
    [span.traceId, twoByte('\u0101' + span.spanId.slice(1))],
  ];
  const id = startProfiler();
  const ctx = {};
  for (const [args] of accepted) {
    profiling.enterContext(ctx, ...args);
    representationWork(40);
    profiling.exitContext(ctx);
  }
  for (const args of rejected) {
    profiling.enterContext(ctx, ...args);
    representationRejected(25);
    profiling.exitContext(ctx);
  }
  const report = profiling.stop(id);
  const seen = new Set(samplesIn(report, 'representationWork').map(idsOf));
  assert.deepEqual([...seen].sort(), [...new Set(accepted.map(([, ids]) => label(ids)))].sort());
  const wrongly = samplesIn(report, 'representationRejected').filter((r) => idsOf(r) !== null);
  expectSamples(report, 'representationRejected', MIN_SAMPLES);
  assert.deepEqual(wrongly.map(idsOf), []);
});

test('the same id strings, used again and again, keep giving their own text', () => {
  const a = newSpan();
  const b = newSpan();
  const c = newSpan();
  const d = newSpan();
  const id = startProfiler();
  const ctx = {};
  const run = (span, fn, ms) => {
    profiling.enterContext(ctx, span.traceId, span.spanId);
    fn(ms);
    profiling.exitContext(ctx);
  };
  for (let i = 0; i < 3; i++) run(a, repeatedWork, 20);
  for (let i = 0; i < 4; i++) {
    run(b, alternatingB, 15);
    run(a, alternatingA, 15);
  }
  global.gc(); // strings move; the same objects must still be recognised
  run(a, afterGcWork, 40);
  // Converting the span id enters another context with other ids; the
  // outer call keeps the trace id it had read before.
  const other = {};
  const reentrant = {
    toString() {
      profiling.enterContext(other, d.traceId, d.spanId);
      profiling.exitContext(other);
      return c.spanId;
    },
  };
  profiling.enterContext(ctx, c.traceId, reentrant);
  reentrantWork(60);
  profiling.exitContext(ctx);
  // New string objects with the texts of a, more of them than a cache retry.
  const copy = (text) => (' ' + text).slice(1);
  for (let i = 0; i < 40; i++) run({ traceId: copy(a.traceId), spanId: copy(a.spanId) }, copiesWork, 2);
  // A rejected string, repeated until it is the cached one.
  const zeros = '0'.repeat(32);
  for (let i = 0; i < 2; i++) run(a, repeatedWork, 20);
  for (let i = 0; i < 20; i++) run({ traceId: zeros, spanId: a.spanId }, repeatedRejected, 4);
  const report = profiling.stop(id);
  expectIn(report, 'repeatedWork', a);
  expectIn(report, 'alternatingA', a);
  expectIn(report, 'alternatingB', b);
  expectIn(report, 'afterGcWork', a);
  expectIn(report, 'reentrantWork', c);
  expectIn(report, 'copiesWork', a);
  expectIn(report, 'repeatedRejected', null);
});
