'use strict';
// Calls every exported function once, as an installed consumer would, and
// returns what the package looked like from there.
const assert = require('node:assert/strict');

const metricsNames = ['start', 'collect', 'reset'];
const profilingNames = [
  'getOrCreateCpuProfiler',
  'startCpuProfiler',
  'addTraceIdFilter',
  'removeTraceIdFilter',
  'start',
  'stop',
  'collect',
  'enterContext',
  'exitContext',
  'startMemoryProfiling',
  'collectHeapProfile',
  'stopMemoryProfiling',
];

function exercise(native, formats, requireFromConsumer) {
  assert.deepEqual(Object.keys(native), ['metrics', 'profiling']);
  assert.deepEqual(Object.keys(native.metrics), metricsNames);
  assert.deepEqual(Object.keys(native.profiling), profilingNames);
  const { metrics, profiling } = native;

  metrics.start();
  assert.deepEqual(Object.keys(metrics.collect()), ['eventLoopLag', 'gc']);
  assert.equal(metrics.reset(), undefined);

  const traceId = '0af7651916cd43dd8448eb211c80319c';
  const id = profiling.getOrCreateCpuProfiler({ name: 'consumer', samplingIntervalMicroseconds: 100 });
  assert.equal(profiling.addTraceIdFilter(id, traceId), undefined);
  assert.equal(profiling.removeTraceIdFilter(id, traceId), undefined);
  assert.equal(profiling.startCpuProfiler(id), true);
  const context = {};
  profiling.enterContext(context, traceId, '00f067aa0ba902b7');
  const until = Date.now() + 20;
  while (Date.now() < until);
  profiling.exitContext(context);
  const report = profiling.collect(id);
  assert.ok(Array.isArray(report.stacktraces));
  const pprof = formats.encodePprof(formats.toPprof(report, { samplingIntervalMicroseconds: 100 }));
  assert.deepEqual([...pprof.subarray(0, 2)], [0x1f, 0x8b]);
  assert.ok(Array.isArray(formats.toCpuProfile(report, { samplingIntervalMicroseconds: 100 }).nodes));
  assert.ok(Array.isArray(profiling.stop(id).stacktraces));
  assert.equal(profiling.start({ name: 'consumer', samplingIntervalMicroseconds: 1000 }), id);
  profiling.stop(id);

  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  const kept = Array.from({ length: 2000 }, (_, i) => ({ i }));
  const heap = profiling.collectHeapProfile();
  assert.ok(Array.isArray(heap.samples));
  assert.ok(formats.encodePprof(formats.heapToPprof(heap)).length > 0);
  profiling.stopMemoryProfiling();
  assert.equal(profiling.collectHeapProfile(), null);

  // The span layers, with a profiler running so that the tracker calls the add-on.
  const { createSpanTracker } = requireFromConsumer('loopscope-native/spans');
  assert.equal(typeof requireFromConsumer('loopscope-native/otel').LoopscopeContextManager, 'function');
  const tracker = createSpanTracker();
  profiling.start({ name: 'consumer', samplingIntervalMicroseconds: 1000 });
  const span = { traceId, spanId: '00f067aa0ba902b7' };
  assert.equal(tracker.run(span, () => tracker.current()), span);
  profiling.stop(id);
  tracker.disable();

  const loaded = Object.keys(requireFromConsumer.cache).filter((f) => f.endsWith('.node'));
  return { loaded, kept: kept.length };
}

module.exports = { exercise };
