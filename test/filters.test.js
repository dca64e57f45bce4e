'use strict';
const nodeTest = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { profiling } = require('..');
const { spin, newSpan, samplesIn, idsOf, label, expectSamples, withEnoughSamples } = require('./fixtures/spans');

function selectedWork(ms) { return spin(ms); }
function unselectedWork(ms) { return spin(ms); }
function untracedWork(ms) { return spin(ms); }
function wrongCaseWork(ms) { return spin(ms); }
function rightCaseWork(ms) { return spin(ms); }
function removedWork(ms) { return spin(ms); }
function keptWork(ms) { return spin(ms); }
function notAddedWork(ms) { return spin(ms); }
function filteredLateWork(ms) { return spin(ms); }
function unfilteredLateWork(ms) { return spin(ms); }
function innerUnselected(ms) { return spin(ms); }
function afterPop(ms) { return spin(ms); }

const MIN_SAMPLES = 5;
// Every scenario counts the samples of its phases, and runs again when the
// sampler was starved (see withEnoughSamples).
const test = (name, body) => nodeTest(name, () => withEnoughSamples(body));
let nameCount = 0;

function startFiltering() {
  return profiling.start({
    name: `filters-${nameCount++}`,
    samplingIntervalMicroseconds: 1000,
    onlyFilteredStacktraces: true,
  });
}

// Runs fn(ms) inside an activation of the given ids on a fresh context.
function traced(traceId, spanId, fn, ms = 70) {
  const ctx = {};
  profiling.enterContext(ctx, traceId, spanId);
  fn(ms);
  profiling.exitContext(ctx);
}

function expectIn(report, fn, span) {
  const samples = samplesIn(report, fn);
  expectSamples(report, fn, MIN_SAMPLES);
  for (const record of samples) {
    assert.equal(idsOf(record), span === null ? null : label(span), fn);
  }
}

function expectAbsent(report, fn) {
  assert.equal(samplesIn(report, fn).length, 0, `${fn} was reported`);
}

test('only samples of selected traces are reported', () => {
  const id = startFiltering();
  const selected = newSpan();
  const unselected = newSpan();
  profiling.addTraceIdFilter(id, selected.traceId);
  traced(selected.traceId, selected.spanId, selectedWork);
  traced(unselected.traceId, unselected.spanId, unselectedWork);
  untracedWork(50);
  const report = profiling.stop(id);
  expectIn(report, 'selectedWork', selected);
  expectAbsent(report, 'unselectedWork');
  expectAbsent(report, 'untracedWork');
  assert.deepEqual(new Set(report.stacktraces.map(idsOf)), new Set([label(selected)]));
});

test('filters match the text byte for byte, so case matters', () => {
  const id = startFiltering();
  const upper = newSpan();
  const lower = newSpan();
  profiling.addTraceIdFilter(id, upper.traceId.toUpperCase());
  profiling.addTraceIdFilter(id, lower.traceId);
  traced(upper.traceId, upper.spanId, wrongCaseWork);
  traced(lower.traceId.toUpperCase(), lower.spanId, wrongCaseWork);
  traced(upper.traceId.toUpperCase(), upper.spanId, rightCaseWork);
  const report = profiling.stop(id);
  expectAbsent(report, 'wrongCaseWork');
  expectIn(report, 'rightCaseWork', upper);
});

test('a filter added while stopped holds through start, collect, stop and reconfiguration', () => {
  // In a process of its own, where the profiler it addresses as "first" and
  // as a missing id is the first one created, id 0.
  const child = spawnSync(process.execPath, [path.join(__dirname, 'fixtures', 'filters_first_child.js')], {
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(child.signal, null, `child killed by ${child.signal}`);
  assert.equal(child.status, 0, `child failed:\n${child.stderr}`);
  assert.equal(child.stdout, 'ok\n');
});

test('adding twice and removing once leaves no filter', () => {
  const id = startFiltering();
  const twice = newSpan();
  const control = newSpan();
  profiling.addTraceIdFilter(id, twice.traceId);
  profiling.addTraceIdFilter(id, twice.traceId);
  profiling.removeTraceIdFilter(id, twice.traceId);
  profiling.addTraceIdFilter(id, control.traceId);
  traced(twice.traceId, twice.spanId, removedWork);
  traced(control.traceId, control.spanId, keptWork);
  const report = profiling.stop(id);
  expectAbsent(report, 'removedWork');
  expectIn(report, 'keptWork', control);
});

test('add takes only string trace ids; remove converts whatever it gets', () => {
  const id = startFiltering();
  const digits = '12345678901234567890123456789012';
  const wrapped = newSpan();
  const byObject = newSpan();
  const kept = newSpan();
  const spanId = newSpan().spanId;

  profiling.addTraceIdFilter(id);
  profiling.addTraceIdFilter(id, 123);
  profiling.addTraceIdFilter(id, BigInt(digits));
  profiling.addTraceIdFilter(id, new String(wrapped.traceId));
  profiling.addTraceIdFilter(999, kept.traceId); // no such profiler

  profiling.addTraceIdFilter(id, kept.traceId);
  profiling.removeTraceIdFilter(id); // removes only the text "undefined"
  profiling.removeTraceIdFilter(999, kept.traceId);

  profiling.addTraceIdFilter(id, digits);
  profiling.removeTraceIdFilter(id, BigInt(digits));
  profiling.addTraceIdFilter(id, byObject.traceId);
  profiling.removeTraceIdFilter(id, { toString: () => byObject.traceId });

  traced(digits, spanId, notAddedWork, 40);
  traced(wrapped.traceId, spanId, notAddedWork, 40);
  traced(byObject.traceId, spanId, removedWork, 40);
  traced(kept.traceId, kept.spanId, keptWork);
  const report = profiling.stop(id);
  expectAbsent(report, 'notAddedWork');
  expectAbsent(report, 'removedWork');
  expectIn(report, 'keptWork', kept);
});

test('filter calls whose arguments throw change nothing and throw nothing', () => {
  const id = startFiltering();
  const span = newSpan();
  profiling.addTraceIdFilter(id, span.traceId);
  const throwing = { toString() { throw new Error('no text'); } };
  const throwingId = { valueOf() { throw new Error('no number'); } };
  const calls = [
    () => profiling.removeTraceIdFilter(id, Symbol('trace')),
    () => profiling.removeTraceIdFilter(id, throwing),
    () => profiling.removeTraceIdFilter(id, Object.create(null)),
    () => profiling.removeTraceIdFilter(throwingId, span.traceId),
    () => profiling.addTraceIdFilter(throwingId, span.traceId),
    () => profiling.addTraceIdFilter(id, Symbol('trace')),
  ];
  for (const call of calls) assert.doesNotThrow(call);
  traced(span.traceId, span.spanId, keptWork);
  const report = profiling.stop(id);
  expectIn(report, 'keptWork', span);
});

test('each enter consults the filters as they are at that moment', () => {
  const id = startFiltering();
  const late = newSpan();
  const early = newSpan();
  const a = {};
  profiling.enterContext(a, late.traceId, late.spanId);
  profiling.addTraceIdFilter(id, late.traceId);
  filteredLateWork(70);
  profiling.exitContext(a);

  const b = {};
  profiling.addTraceIdFilter(id, early.traceId);
  profiling.enterContext(b, early.traceId, early.spanId);
  profiling.removeTraceIdFilter(id, early.traceId);
  unfilteredLateWork(70);
  profiling.exitContext(b);
  const report = profiling.stop(id);
  expectAbsent(report, 'filteredLateWork');
  expectIn(report, 'unfilteredLateWork', early);
});

test('a filtering and a plain profiler side by side', () => {
  const filtering = startFiltering();
  const plain = profiling.start({ name: 'filters-plain', samplingIntervalMicroseconds: 1000 });
  const selected = newSpan();
  const unselected = newSpan();
  profiling.addTraceIdFilter(filtering, selected.traceId);

  traced(selected.traceId, selected.spanId, selectedWork);
  traced(unselected.traceId, unselected.spanId, unselectedWork);
  untracedWork(50);
  // The exit that belongs to the filtered-out enter still pops the selected
  // activation below it in the filtering profiler.
  const ctx = {};
  profiling.enterContext(ctx, selected.traceId, selected.spanId);
  profiling.enterContext(ctx, unselected.traceId, unselected.spanId);
  innerUnselected(70);
  profiling.exitContext(ctx);
  afterPop(70);
  profiling.exitContext(ctx);

  const plainReport = profiling.stop(plain);
  const filteringReport = profiling.stop(filtering);
  expectIn(filteringReport, 'selectedWork', selected);
  expectAbsent(filteringReport, 'unselectedWork');
  expectAbsent(filteringReport, 'untracedWork');
  expectIn(filteringReport, 'innerUnselected', selected);
  expectAbsent(filteringReport, 'afterPop');

  expectIn(plainReport, 'selectedWork', selected);
  expectIn(plainReport, 'unselectedWork', unselected);
  expectIn(plainReport, 'untracedWork', null);
  expectIn(plainReport, 'innerUnselected', unselected);
  expectIn(plainReport, 'afterPop', selected);
});
