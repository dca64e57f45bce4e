'use strict';
// The span tracker on a real profiler: every slice that runs under a span,
// through each kind of continuation, carries that span's ids, and every
// slice outside spans carries none, judged on the samples of the report.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { AsyncResource } = require('async_hooks');
const { EventEmitter } = require('events');
const { profiling } = require('..');
const { createSpanTracker } = require('../spans');
const { spin, newSpan, samplesIn, idsOf, label } = require('./fixtures/spans');
const { childJson } = require('./helpers/run_child');

const MS = 25;
const INTERVAL_US = 200;

// Each function burns CPU under its own name, so that its samples say which
// slice they were taken in.
function inRun() { return spin(MS); }
function inPromise() { return spin(MS); }
function inTimer() { return spin(MS); }
function inImmediate() { return spin(MS); }
function inTick() { return spin(MS); }
function inIo() { return spin(MS); }
function inBoundListener() { return spin(MS); }
function inNested() { return spin(MS); }
function inOuterAfterNested() { return spin(MS); }
function inThrowing() { return spin(MS); }
function afterThrow() { return spin(MS); }
function outsideListener() { return spin(MS); }
function inOuterAfterOutside() { return spin(MS); }
function outsideTopLevel() { return spin(MS); }
function outsideReaction() { return spin(MS); }
function inChainA() { return spin(MS / 3); }
function inChainB() { return spin(MS / 3); }

const later = (fn) => new Promise((resolve) => setTimeout(() => resolve(fn()), 1));

// [name, function whose samples are judged, the span it must carry (a key
// of spans, or null for none), what makes the slice run].
const CASES = [
  ['the run itself', inRun, 'a', (t, s) => t.run(s.a, inRun)],
  ['promise', inPromise, 'a', (t, s) => t.run(s.a, async () => {
    await null;
    inPromise();
  })],
  ['timer', inTimer, 'a', (t, s) => t.run(s.a, () => later(inTimer))],
  ['immediate', inImmediate, 'a', (t, s) => t.run(s.a, () => new Promise((r) => setImmediate(() => r(inImmediate()))))],
  ['nextTick', inTick, 'a', (t, s) => t.run(s.a, () => new Promise((r) => process.nextTick(() => r(inTick()))))],
  ['I/O', inIo, 'a', (t, s) => t.run(s.a, () => new Promise((r) => fs.readFile(__filename, () => r(inIo()))))],
  ['bound emitter, emitted outside spans', inBoundListener, 'a', async (t, s) => {
    const emitter = new EventEmitter();
    t.run(s.a, () => emitter.on('go', AsyncResource.bind(inBoundListener)));
    await later(() => emitter.emit('go'));
  }],
  ['nested span', inNested, 'b', (t, s) => t.run(s.a, () => t.run(s.b, inNested))],
  ['outer span after a nested one', inOuterAfterNested, 'a', (t, s) => t.run(s.a, () => {
    t.run(s.b, () => null);
    inOuterAfterNested();
  })],
  ['thrown: the slice before the throw', inThrowing, 'a', (t, s) => {
    assert.throws(() => t.run(s.a, () => {
      inThrowing();
      throw new Error('boom');
    }), /boom/);
  }],
  ['thrown: the code after it', afterThrow, null, (t, s) => {
    try {
      t.run(s.a, () => {
        throw new Error('boom');
      });
    } catch {
      afterThrow();
    }
  }],
  ['listener bound outside spans, emitted in one', outsideListener, null, (t, s) => {
    const emitter = new EventEmitter();
    emitter.on('go', AsyncResource.bind(outsideListener));
    return t.run(s.a, async () => {
      await null;
      emitter.emit('go');
      inOuterAfterOutside();
    });
  }],
  ['a span\'s slice after a listener outside spans', inOuterAfterOutside, 'a', () => null],
  ['a reaction outside spans right after a span\'s', outsideReaction, null, (t, s) => {
    const inSpan = t.run(s.a, async () => {
      await null;
    });
    return Promise.all([inSpan, Promise.resolve().then(outsideReaction)]);
  }],
  ['code outside spans between the cases', outsideTopLevel, null, () => outsideTopLevel()],
  ['two spans taking turns: the first', inChainA, 'a', (t, s) => Promise.all([
    t.run(s.a, async () => {
      for (let i = 0; i < 3; i++) {
        inChainA();
        await null;
      }
    }),
    t.run(s.b, async () => {
      for (let i = 0; i < 3; i++) {
        inChainB();
        await null;
      }
    }),
  ])],
  ['two spans taking turns: the second', inChainB, 'b', () => null],
];

test('every slice under a span carries its ids, and slices outside spans none', async () => {
  const tracker = createSpanTracker();
  const spans = { a: newSpan(), b: newSpan() };
  const id = profiling.start({ name: 'tracker-coverage', samplingIntervalMicroseconds: INTERVAL_US });
  for (const [, , , make] of CASES) await make(tracker, spans);
  // The loop waits with a span's timer callback as the last slice before:
  // that wait is covered by none.
  await new Promise((resolve) => {
    tracker.run(spans.a, () => setTimeout(() => setTimeout(resolve, 30), 1));
  });
  const report = profiling.stop(id);
  tracker.disable();

  const rows = [];
  for (const [name, fn, spanKey] of CASES) {
    const expected = spanKey === null ? null : label(spans[spanKey]);
    const samples = samplesIn(report, fn.name);
    rows.push({
      name,
      enough: samples.length >= 3 || `${samples.length} samples`,
      wrong: samples.map(idsOf).filter((ids) => ids !== expected),
    });
  }
  assert.deepEqual(rows, CASES.map(([name]) => ({ name, enough: true, wrong: [] })));
  const idle = report.stacktraces.filter((r) => r.stacktrace.length === 1 && r.stacktrace[0][1] === '(idle)');
  assert.deepEqual(idle.map(idsOf).filter((ids) => ids !== null), [], 'idle samples with ids');
  assert.equal(tracker.current(), undefined);
});

test('code of the main script after a bound listener of a span runs outside it', () => {
  // At the top level no hook brackets the code around the listener: its end
  // must close the span there, not leave it to the next callback.
  const result = childJson(`
    const { AsyncResource } = require('async_hooks');
    const { EventEmitter } = require('events');
    const { profiling } = require('.');
    const { createSpanTracker } = require('./spans');
    const { spin, samplesIn, idsOf, newSpan, label } = require('./test/fixtures/spans');
    function inListener() { return spin(20); }
    function topLevel() { return spin(20); }
    const tracker = createSpanTracker();
    const span = newSpan();
    const id = profiling.start({ name: 'top', samplingIntervalMicroseconds: 200 });
    const emitter = new EventEmitter();
    tracker.run(span, () => emitter.on('go', AsyncResource.bind(inListener)));
    emitter.emit('go');
    topLevel();
    setTimeout(() => {
      const report = profiling.stop(id);
      const of = (fn) => samplesIn(report, fn).map(idsOf);
      console.log(JSON.stringify({ expected: label(span), listener: of('inListener'), topLevel: of('topLevel') }));
    }, 5);
  `, { timeout: 60000 });
  assert.ok(result.listener.length >= 3 && result.topLevel.length >= 3, JSON.stringify(result));
  assert.deepEqual(result.listener.filter((ids) => ids !== result.expected), []);
  assert.deepEqual(result.topLevel.filter((ids) => ids !== null), []);
});

test('a span\'s callback that throws to the uncaught exception handler leaves no activation open', () => {
  const result = childJson(`
    const { profiling } = require('.');
    const { createSpanTracker } = require('./spans');
    const { spin, samplesIn, idsOf, newSpan, label } = require('./test/fixtures/spans');
    function inThrower() { return spin(20); }
    function afterwards() { return spin(20); }
    const tracker = createSpanTracker();
    const span = newSpan();
    const id = profiling.start({ name: 'uncaught', samplingIntervalMicroseconds: 200 });
    let caught = 0;
    process.on('uncaughtException', () => caught++);
    tracker.run(span, () => setTimeout(() => {
      inThrower();
      throw new Error('boom');
    }, 1));
    // Outside every span (work scheduled from the handler would inherit the
    // span): once the throw is caught, 20 ms of waiting, the work, and the
    // report one slice later, which closes whatever the throw left open.
    const whenCaught = () => (caught ? setTimeout(afterwardsThenReport, 20) : setTimeout(whenCaught, 1));
    setTimeout(whenCaught, 1);
    const afterwardsThenReport = () => {
      afterwards();
      setTimeout(report, 1);
    };
    const report = () => {
      const stopped = profiling.stop(id);
      const of = (fn) => samplesIn(stopped, fn).map(idsOf);
      const idle = stopped.stacktraces.filter((r) => r.stacktrace.length === 1 && r.stacktrace[0][1] === '(idle)');
      console.log(JSON.stringify({
        caught, expected: label(span), thrower: of('inThrower'), afterwards: of('afterwards'), idle: idle.map(idsOf),
      }));
    };
  `, { timeout: 60000 });
  assert.equal(result.caught, 1);
  assert.ok(result.thrower.length >= 3 && result.afterwards.length >= 3, JSON.stringify(result));
  assert.deepEqual(result.thrower.filter((ids) => ids !== result.expected), []);
  assert.deepEqual(result.afterwards.filter((ids) => ids !== null), []);
  assert.ok(result.idle.length >= 3, JSON.stringify(result));
  assert.deepEqual(result.idle.filter((ids) => ids !== null), [], 'the wait after the throw');
});

test('run returns what fn returns, passes its arguments, and current() is the span inside', async () => {
  const tracker = createSpanTracker();
  const span = newSpan();
  assert.equal(tracker.run(span, (a, b) => a + b, 2, 3), 5);
  assert.equal(tracker.run(span, () => tracker.current()), span);
  assert.equal(await tracker.run(span, async () => {
    await new Promise((r) => setTimeout(r, 1));
    return tracker.current();
  }), span);
  assert.equal(tracker.run(null, () => tracker.current()), undefined);
  assert.equal(tracker.run(span, () => tracker.run(undefined, () => tracker.current())), undefined);
  assert.equal(tracker.current(), undefined);
  assert.throws(() => tracker.run(span, 'not a function'), { name: 'TypeError', message: /run: fn must be a function/ });
  tracker.disable();
  assert.equal(tracker.run(span, () => tracker.current()), span, 'spans still propagate after disable');
});
