'use strict';
// Accessors and read-only keys on Object.prototype and Array.prototype, named
// like every key the module writes, must neither run inside its calls nor
// drop a key: the export tree, the metrics report and the heap profile are
// built from own data properties, in their documented key order.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

const exportKeys = {
  metrics: ['start', 'collect', 'reset'],
  profiling: [
    'getOrCreateCpuProfiler', 'startCpuProfiler', 'addTraceIdFilter', 'removeTraceIdFilter',
    'start', 'stop', 'collect', 'enterContext', 'exitContext',
    'startMemoryProfiling', 'collectHeapProfile', 'stopMemoryProfiling',
  ],
};
const aggregateKeys = ['min', 'max', 'average', 'sum', 'count'];
const gcKinds = ['all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];
const heapKeys = ['treeMap', 'samples', 'timestamp', 'profilerCollectDuration', 'profilerProcessingStepDuration'];
const nodeKeys = ['name', 'scriptName', 'lineNumber', 'parentId'];
const sampleKeys = ['nodeId', 'size', 'count'];
const indexKeys = 4000; // node ids and sample indexes below this are covered

// The binary the loader picks (a prebuild or the local build), loaded
// directly in the child so that the accessors are in place before the
// export tree is built.
require('..');
const binary = Object.keys(require.cache).find((file) => file.endsWith('.node'));

// mode 'setter': accessors whose setter records its key and throws.
// mode 'readonly': non-writable inherited data properties.
const child = (mode) => `
const exportKeys = ${JSON.stringify(exportKeys)};
const names = [...new Set([
  'metrics', 'profiling', ...exportKeys.metrics, ...exportKeys.profiling,
  'eventLoopLag', 'gc', 'collected', 'duration', ${JSON.stringify([...aggregateKeys, ...gcKinds])}.flat(),
  ${JSON.stringify([...heapKeys, ...nodeKeys, ...sampleKeys])}.flat(),
].flat())];
const hits = new Set();
const installed = [];
function install(keys) {
  for (const proto of [Object.prototype, Array.prototype]) {
    for (const key of keys) {
      const descriptor = ${JSON.stringify(mode)} === 'setter'
        ? { configurable: true, get() { return undefined; }, set(v) { hits.add(String(key)); throw new Error('setter ' + String(key)); } }
        : { configurable: true, writable: false, value: 'inherited' };
      Object.defineProperty(proto, key, descriptor);
      installed.push([proto, key]);
    }
  }
}
function uninstall() {
  for (const [proto, key] of installed) delete proto[key];
  installed.length = 0;
}

const results = new Map();
let thrown = null;
try {
  install(['metrics', 'profiling', ...exportKeys.metrics, ...exportKeys.profiling]);
  const native = require(${JSON.stringify(binary)});
  results.set('native', native);
  install(names.filter((k) => !installed.some(([, key]) => key === k)));
  const indexes = Array.from({ length: ${indexKeys} }, (_, i) => String(i));
  install(indexes);
  native.metrics.start();
  globalThis.gc();
  results.set('metrics', native.metrics.collect());
  native.profiling.startMemoryProfiling({ sampleIntervalBytes: 256 });
  const keep = new Map();
  for (let i = 0; i < 3000; i++) keep.set(i, 'x'.repeat(i % 50) + i);
  results.set('heap1', native.profiling.collectHeapProfile());
  for (let i = 0; i < 3000; i++) keep.set(-i, { i });
  results.set('heap2', native.profiling.collectHeapProfile());
  native.profiling.stopMemoryProfiling();
} catch (err) {
  thrown = String(err && err.message);
}
uninstall();

const own = (obj) => Object.keys(obj).every((k) => 'value' in Object.getOwnPropertyDescriptor(obj, k));
const native = results.get('native');
const metrics = results.get('metrics');
const heaps = [results.get('heap1'), results.get('heap2')];
const shape = (o) => o && { keys: Reflect.ownKeys(o).map(String), own: own(o) };
const out = {
  thrown,
  hits: [...hits],
  exports: native && { top: shape(native), metrics: shape(native.metrics), profiling: shape(native.profiling) },
  metrics: metrics && {
    top: shape(metrics),
    eventLoopLag: shape(metrics.eventLoopLag),
    gc: shape(metrics.gc),
    kinds: Object.values(metrics.gc).map((kind) => ({
      kind: shape(kind), collected: shape(kind.collected), duration: shape(kind.duration),
    })),
    gcCounted: metrics.gc.all.duration.count > 0,
  },
  heaps: heaps.map((heap) => heap && {
    top: shape(heap),
    samples: heap.samples.length,
    samplesOwn: own(heap.samples) && Array.isArray(heap.samples),
    sampleShapes: [...new Set(heap.samples.map((s) => JSON.stringify(shape(s))))],
    nodes: Object.keys(heap.treeMap).length,
    maxNodeId: Math.max(...Object.keys(heap.treeMap).map(Number)),
    treeOwn: own(heap.treeMap),
    nodeShapes: [...new Set(Object.values(heap.treeMap).map((n) => JSON.stringify(shape(n))))],
  }),
};
console.log(JSON.stringify(out));
`;

for (const mode of ['setter', 'readonly']) {
  test(`${mode === 'setter' ? 'throwing setters' : 'non-writable keys'} on the prototypes: results keep own keys, in order`, () => {
    const out = childJson(child(mode), { timeout: 120000 });
    assert.equal(out.thrown, null);
    assert.deepEqual(out.hits, []);
    const keys = (list) => ({ keys: list, own: true });
    assert.deepEqual(out.exports, {
      top: keys(['metrics', 'profiling']),
      metrics: keys(exportKeys.metrics),
      profiling: keys(exportKeys.profiling),
    });
    assert.deepEqual(out.metrics, {
      top: keys(['eventLoopLag', 'gc']),
      eventLoopLag: keys(aggregateKeys),
      gc: keys(gcKinds),
      kinds: gcKinds.map(() => ({
        kind: keys(['collected', 'duration']),
        collected: keys(aggregateKeys),
        duration: keys(aggregateKeys),
      })),
      gcCounted: true,
    });
    for (const heap of out.heaps) {
      assert.deepEqual(heap.top, keys(heapKeys));
      assert.ok(heap.samples > 0 && heap.nodes > 0, `samples ${heap.samples}, nodes ${heap.nodes}`);
      assert.ok(heap.maxNodeId < indexKeys, `node id ${heap.maxNodeId} beyond the hostile indexes`);
      assert.equal(heap.samplesOwn, true);
      assert.equal(heap.treeOwn, true);
      assert.deepEqual(heap.sampleShapes, [JSON.stringify(keys(sampleKeys))]);
      assert.deepEqual(heap.nodeShapes, [JSON.stringify(keys(nodeKeys))]);
    }
  });
}
