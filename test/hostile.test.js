'use strict';
// Every exported function called with hostile arguments: nothing may crash,
// and nothing may throw but the documented messages.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');
const EXPORTED = [
  'metrics.start', 'metrics.collect', 'metrics.reset',
  'profiling.getOrCreateCpuProfiler', 'profiling.startCpuProfiler', 'profiling.addTraceIdFilter',
  'profiling.removeTraceIdFilter', 'profiling.start', 'profiling.stop', 'profiling.collect',
  'profiling.enterContext', 'profiling.exitContext', 'profiling.startMemoryProfiling',
  'profiling.collectHeapProfile', 'profiling.stopMemoryProfiling',
];

// Runs in a fresh process so that the profilers it creates stay out of the
// other suites' way and a crash shows as a signal.
const child = `
const native = require(${JSON.stringify(root)});
const documented = new Set([
  'CpuProfiler: invalid argument.',
  'CpuProfiler: name required.',
  "CpuProfiler: name can't be empty.",
  'StartProfiling: name does not fit 64 bytes.',
  'CpuProfiler: samplingIntervalMicroseconds is not a number.',
  'CpuProfiler: profiler already running.',
  'GetOrCreateCpuProfiler: unable to allocate profiler.',
  'StartProfiling: unable to allocate profiler.',
  'unable to get heap profiler - isolate not initialized',
]);
const thrower = () => { throw new Error('user code threw'); };
const revocable = Proxy.revocable({}, {});
revocable.revoke();
const hostile = [
  undefined, null, true, 0, -0, NaN, Infinity, -Infinity, 2 ** 31, -(2 ** 31) - 1, 1.5e300,
  10n, Symbol('s'), '', 'x'.repeat(100000), '\\ud800'.repeat(20), '0af7651916cd43dd8448eb211c80319c',
  [], [1, 2], () => {}, Buffer.alloc(16), new String('s'), new Number(5), Object.create(null),
  { valueOf: thrower, toString: thrower },
  { [Symbol.toPrimitive]: thrower },
  new Proxy({}, { get: thrower, has: thrower, ownKeys: thrower, getPrototypeOf: thrower }),
  revocable.proxy,
  { get name() { throw new Error('getter'); }, samplingIntervalMicroseconds: 10 },
  { name: 'hostile-a', samplingIntervalMicroseconds: { valueOf: thrower } },
  { name: 'hostile-b', samplingIntervalMicroseconds: 1000, maxSampleCutoffDelayMicroseconds: -Infinity,
    onlyFilteredStacktraces: { valueOf: thrower } },
  { sampleIntervalBytes: { valueOf: thrower }, get maxStackDepth() { throw new Error('getter'); } },
];
// Per function: how many calls, and the messages it threw.
const calls = {};
const threw = {};
const unexpected = [];
function call(ns, name, args) {
  const fn = ns + '.' + name;
  calls[fn] = (calls[fn] || 0) + 1;
  try {
    native[ns][name](...args);
  } catch (err) {
    if (!(err instanceof Error) || !documented.has(err.message)) {
      unexpected.push(fn + ': ' + String(err && err.message));
    } else {
      threw[fn] = [...new Set([...(threw[fn] || []), err.message])].sort();
    }
  }
}
for (const [ns, fns] of Object.entries(native)) {
  for (const name of Object.keys(fns)) {
    for (const a of hostile) {
      call(ns, name, [a]);
      for (const b of hostile) call(ns, name, [a, b, b]);
      call(ns, name, [{}, a, a]);
      call(ns, name, [0, a]);
    }
  }
}
// Leave nothing running: profilers that hostile options started, and the heap sampler.
for (let id = -2; id < 64; id++) native.profiling.stop(id);
native.profiling.stopMemoryProfiling();

// Afterwards every subsystem still works: a new profiler attributes its
// samples, the heap sampler lists samples, metrics keep their shape.
const { profiling, metrics } = native;
const id = profiling.start({ name: 'after the storm', samplingIntervalMicroseconds: 1000 });
const ctx = {};
profiling.enterContext(ctx, '0af7651916cd43dd8448eb211c80319c', '00f067aa0ba902b7');
for (const end = Date.now() + 50; Date.now() < end;);
profiling.exitContext(ctx);
const report = profiling.stop(id);
profiling.startMemoryProfiling({ sampleIntervalBytes: 256 });
const kept = Array.from({ length: 10000 }, (_, i) => ({ i }));
const heap = profiling.collectHeapProfile();
void kept;
profiling.stopMemoryProfiling();
const after = {
  attributed: report.stacktraces.filter((r) => r.spanId && r.spanId.toString('hex') === '00f067aa0ba902b7').length,
  heapSamples: heap === null ? -1 : heap.samples.length,
  metricsKeys: Object.keys(metrics.collect()),
};
console.log(JSON.stringify({ calls, threw, unexpected: unexpected.slice(0, 20), after }));
`;

test('hostile arguments to every function: no crash, only documented errors', () => {
  const result = spawnSync(process.execPath, ['-e', child], {
    encoding: 'utf8',
    timeout: 120000,
    maxBuffer: 1 << 24,
  });
  assert.equal(result.signal, null, result.stderr.slice(-2000));
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  const { calls, threw, unexpected, after } = JSON.parse(result.stdout.trim().split('\n').pop());
  assert.deepEqual(unexpected, []);
  // Every function got every combination of arguments.
  assert.deepEqual(Object.keys(calls), EXPORTED);
  assert.equal(new Set(Object.values(calls)).size, 1, JSON.stringify(calls));
  // Only the option-taking functions threw, and each documented message
  // that this table provokes came from both.
  const parseErrors = [
    'CpuProfiler: invalid argument.',
    "CpuProfiler: name can't be empty.", // an arrow function's own name is ''
    'CpuProfiler: name required.',
    'CpuProfiler: samplingIntervalMicroseconds is not a number.',
  ];
  assert.deepEqual(threw, {
    'profiling.getOrCreateCpuProfiler': parseErrors,
    'profiling.start': [...parseErrors, 'CpuProfiler: profiler already running.'].sort(),
  });
  assert.ok(after.attributed > 0, 'a profiler started afterwards attributes no sample');
  assert.ok(after.heapSamples > 0, 'the heap sampler lists no sample afterwards');
  assert.deepEqual(after.metricsKeys, ['eventLoopLag', 'gc']);
});
