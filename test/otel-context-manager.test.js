'use strict';
// LoopscopeContextManager behaves as AsyncLocalStorageContextManager: the
// same scenarios run under both give the same observations. Then the trace
// labels for the flame page, from a real SDK.
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('events');
const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');
const formats = require('../formats');
const { LoopscopeContextManager, TraceLabelSpanProcessor } = require('../otel');

const key = api.createContextKey('scenario');
const tag = (name) => api.ROOT_CONTEXT.setValue(key, name);
const seen = (manager) => manager.active().getValue(key) || (manager.active() === api.ROOT_CONTEXT ? 'root' : 'other');

// Each scenario returns what it saw, in order.
const SCENARIOS = {
  'active() outside any with()': (m) => [seen(m)],
  'with() nests, passes arguments and this, returns the result': (m) => {
    const out = [];
    const result = m.with(tag('a'), function (x, y) {
      out.push(seen(m), this && this.name, x + y);
      m.with(tag('b'), () => out.push(seen(m)));
      out.push(seen(m));
      return 'r';
    }, { name: 'self' }, 1, 2);
    out.push(result, seen(m));
    return out;
  },
  'with() carries across await, timers, immediates and ticks': async (m) => {
    const out = [];
    await m.with(tag('a'), async () => {
      await null;
      out.push(seen(m));
      await new Promise((r) => setTimeout(() => r(out.push(seen(m))), 1));
      await new Promise((r) => setImmediate(() => r(out.push(seen(m)))));
      await new Promise((r) => process.nextTick(() => r(out.push(seen(m)))));
    });
    out.push(seen(m));
    return out;
  },
  'an exception thrown in with() propagates and restores': (m) => {
    const out = [];
    try {
      m.with(tag('a'), () => {
        throw new Error('boom');
      });
    } catch (err) {
      out.push(err.message);
    }
    out.push(seen(m));
    return out;
  },
  'bind(function) keeps the context and the length': (m) => {
    const bound = m.bind(tag('a'), function (p, q) {
      return [seen(m), this && this.v, p, q];
    });
    return [bound.length, ...m.with(tag('b'), () => bound.call({ v: 'this' }, 1, 2))];
  },
  'bind(emitter): listeners run in the bound context; removeListener, once, removeAllListeners work': (m) => {
    const out = [];
    const emitter = m.bind(tag('a'), new EventEmitter());
    const listener = () => out.push(`on:${seen(m)}`);
    emitter.on('x', listener);
    emitter.once('x', () => out.push(`once:${seen(m)}`));
    m.with(tag('b'), () => emitter.emit('x'));
    emitter.removeListener('x', listener);
    out.push(emitter.listenerCount('x'));
    const early = () => out.push('never');
    emitter.once('z', early);
    emitter.removeListener('z', early);
    out.push(emitter.listenerCount('z'));
    emitter.emit('z');
    emitter.on('y', listener);
    emitter.removeAllListeners();
    out.push(emitter.listenerCount('y'));
    emitter.emit('x');
    return out;
  },
  'bind(other values) returns them as they are': (m) => [m.bind(tag('a'), 42), m.bind(tag('a'), null)],
  'disable() clears the active context; with() works after it': (m) => {
    const out = [];
    m.with(tag('a'), () => {
      m.disable();
      out.push(seen(m));
    });
    out.push(m.with(tag('b'), () => seen(m)));
    return out;
  },
  'enable() and disable() return the manager': (m) => [m.enable() === m, m.disable() === m],
};

test('LoopscopeContextManager and AsyncLocalStorageContextManager see the same in every scenario', async () => {
  for (const [name, scenario] of Object.entries(SCENARIOS)) {
    const theirs = await scenario(new AsyncLocalStorageContextManager().enable());
    const ours = await scenario(new LoopscopeContextManager().enable());
    assert.deepEqual(ours, theirs, name);
  }
});

test('the global API works through it: startActiveSpan, getActiveSpan, context.with', async () => {
  const manager = new LoopscopeContextManager();
  assert.ok(api.context.setGlobalContextManager(manager.enable()));
  const tracer = new BasicTracerProvider().getTracer('manager');
  const names = await tracer.startActiveSpan('outer', async (outer) => {
    await null;
    const inner = tracer.startActiveSpan('inner', (span) => {
      const name = api.trace.getActiveSpan().name;
      span.end();
      return name;
    });
    const after = api.trace.getActiveSpan().name;
    outer.end();
    return [inner, after];
  });
  assert.deepEqual(names, ['inner', 'outer']);
  assert.equal(api.trace.getActiveSpan(), undefined);
  api.context.disable();
});

test('TraceLabelSpanProcessor names each trace after its local root, as the flame page takes it', () => {
  const labels = new TraceLabelSpanProcessor();
  const tracer = new BasicTracerProvider({ spanProcessors: [labels] }).getTracer('labels');
  const roots = [];
  // A route set late, as instrumentations do; a root without a route; a
  // child whose name must not win; a root whose parent is remote.
  const routed = tracer.startSpan('GET');
  routed.setAttribute('http.request.method', 'GET');
  routed.setAttribute('http.route', '/users/:id');
  const child = tracer.startSpan('db query', {}, api.trace.setSpan(api.ROOT_CONTEXT, routed));
  child.end();
  routed.end();
  roots.push(routed);
  const plain = tracer.startSpan('nightly job');
  plain.end();
  roots.push(plain);
  const remoteParent = api.trace.setSpanContext(api.ROOT_CONTEXT, {
    traceId: '4bf92f3577b34da6a3ce929d0e0e4736',
    spanId: '00f067aa0ba902b7',
    traceFlags: 1,
    isRemote: true,
  });
  const entry = tracer.startSpan('POST', { attributes: { 'http.method': 'POST', 'http.route': '/checkout' } }, remoteParent);
  entry.end();
  roots.push(entry);
  // A span whose parent is local but was never seen here is no root.
  const localParent = api.trace.setSpanContext(api.ROOT_CONTEXT, {
    traceId: '0af7651916cd43dd8448eb211c80319c',
    spanId: 'b7ad6b7169203331',
    traceFlags: 1,
  });
  tracer.startSpan('orphan', {}, localParent).end();

  const traceLabels = labels.traceLabels();
  assert.deepEqual(traceLabels, {
    [routed.spanContext().traceId]: 'GET /users/:id',
    [plain.spanContext().traceId]: 'nightly job',
    '4bf92f3577b34da6a3ce929d0e0e4736': 'POST /checkout',
  });
  assert.equal(Object.getPrototypeOf(traceLabels), Object.prototype);

  // The flame page titles the trace's view with its label.
  const report = {
    startTimeNanos: '1000',
    stacktraces: [{
      timestamp: '2000',
      stacktrace: [['/srv/app.js', 'handler', 1, 1]],
      traceId: Buffer.from('4bf92f3577b34da6a3ce929d0e0e4736', 'hex'),
      spanId: Buffer.from(entry.spanContext().spanId, 'hex'),
    }],
  };
  const html = formats.toFlameGraphHtml(report, { traceLabels, samplingIntervalMicroseconds: 1000 });
  assert.match(html, /POST \/checkout/);
});

test('TraceLabelSpanProcessor keeps at most maxTraces labels, the newest', () => {
  const labels = new TraceLabelSpanProcessor({ maxTraces: 3 });
  const tracer = new BasicTracerProvider({ spanProcessors: [labels] }).getTracer('bounded');
  const traces = [];
  for (let i = 0; i < 5; i++) {
    const span = tracer.startSpan(`job ${i}`);
    span.end();
    traces.push(span.spanContext().traceId);
  }
  assert.deepEqual(Object.keys(labels.traceLabels()), traces.slice(2));
  labels.clear();
  assert.deepEqual(labels.traceLabels(), {});
  assert.throws(() => new TraceLabelSpanProcessor({ maxTraces: 0 }), TypeError);
});
