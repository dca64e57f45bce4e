'use strict';
// An http server with async handlers under a real OpenTelemetry SDK with
// LoopscopeContextManager, and under the span tracker: every sample in a
// route's function carries the ids of a span of that route that the tracer
// recorded, and samples outside spans (the client's, the idle ones) none.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const api = require('@opentelemetry/api');
const { BasicTracerProvider, InMemorySpanExporter, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { profiling } = require('..');
const { createSpanTracker } = require('../spans');
const { LoopscopeContextManager } = require('../otel');
const { samplesIn, idsOf } = require('./fixtures/spans');
const { ROUTES, createServer, drive } = require('./fixtures/span_server');

const ROUNDS = 6;

// What each sample of the run says, against the spans recorded: per
// function, the ids that are not those of a span that may have run it.
function judge(report, recorded) {
  const idsByName = new Map();
  for (const { name, ids } of recorded) {
    if (!idsByName.has(name)) idsByName.set(name, new Set());
    idsByName.get(name).add(ids);
  }
  const expect = [['clientWork', null]];
  for (const [route, [, serverFns, childFns]] of Object.entries(ROUTES)) {
    for (const fn of serverFns) expect.push([fn, idsByName.get(`GET ${route}`)]);
    for (const fn of childFns) expect.push([fn, idsByName.get('child')]);
  }
  const rows = expect.map(([fn, allowed]) => {
    const samples = samplesIn(report, fn).map(idsOf);
    const wrong = samples.filter((ids) => (allowed === null ? ids !== null : !(allowed && allowed.has(ids))));
    return [fn, samples.length >= 3 || `${samples.length} samples`, wrong];
  });
  const idle = report.stacktraces.filter((r) => r.stacktrace.length === 1 && r.stacktrace[0][1] === '(idle)');
  rows.push(['(idle)', true, idle.map(idsOf).filter((ids) => ids !== null)]);
  return rows;
}

function allRight(rows) {
  return rows.map(([fn]) => [fn, true, []]);
}

test('OpenTelemetry SDK with LoopscopeContextManager: each route function carries its own span', async () => {
  const exporter = new InMemorySpanExporter();
  const provider = new BasicTracerProvider({ spanProcessors: [new SimpleSpanProcessor(exporter)] });
  const manager = new LoopscopeContextManager();
  assert.ok(api.context.setGlobalContextManager(manager.enable()));
  const tracer = provider.getTracer('spans-http');
  const startSpan = (name, fn) => tracer.startActiveSpan(name, (span) => fn(() => span.end()));

  const id = profiling.start({ name: 'otel-http', samplingIntervalMicroseconds: 200 });
  await drive(createServer(startSpan), ROUNDS);
  await new Promise((resolve) => setTimeout(resolve, 20));
  const report = profiling.stop(id);
  api.context.disable();

  const recorded = exporter.getFinishedSpans().map((s) => {
    const { traceId, spanId } = s.spanContext();
    return { name: s.name, ids: `${traceId}/${spanId}` };
  });
  assert.equal(recorded.length, ROUNDS * (Object.keys(ROUTES).length + 1));
  const rows = judge(report, recorded);
  if (process.env.DEBUG_ROWS) console.log(JSON.stringify(rows));
  assert.deepEqual(rows, allRight(rows));
});

test('the span tracker in the same server: each route function carries its own span', async () => {
  const tracker = createSpanTracker();
  const recorded = [];
  const startSpan = (name, fn) => {
    const parent = tracker.current();
    const span = {
      traceId: parent ? parent.traceId : crypto.randomBytes(16),
      spanId: crypto.randomBytes(8).toString('hex'),
    };
    const traceHex = Buffer.isBuffer(span.traceId) ? span.traceId.toString('hex') : span.traceId;
    recorded.push({ name, ids: `${traceHex}/${span.spanId}` });
    return tracker.run(span, fn, () => {});
  };

  const id = profiling.start({ name: 'tracker-http', samplingIntervalMicroseconds: 200 });
  await drive(createServer(startSpan), ROUNDS);
  await new Promise((resolve) => setTimeout(resolve, 20));
  const report = profiling.stop(id);
  tracker.disable();

  const rows = judge(report, recorded);
  if (process.env.DEBUG_ROWS) console.log(JSON.stringify(rows));
  assert.deepEqual(rows, allRight(rows));
});
