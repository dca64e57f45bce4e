'use strict';
// A vm timeout that fires inside user code the module calls (a getter, a
// Proxy trap, a valueOf or toString) must end the script: the call returns at
// once, applies nothing it had half-read, and the script does not run on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

const child = `
const vm = require('node:vm');
const native = require(process.env.NATIVE_EXT_ROOT);
const { profiling } = native;

// Profiler 0 runs throughout: a terminated id conversion that fell back to
// id 0 would collect or stop it.
const base = profiling.start({ name: 'base', samplingIntervalMicroseconds: 1000 });
// Collects every running profiler; also tells whether profiler 0 was
// collected since the wall-clock time since (ns).
const runningIds = (since) => {
  const ids = [];
  let baseCollected = false;
  for (let id = 0; id < 100; id++) {
    const report = profiling.collect(id);
    if (report === null) continue;
    ids.push(id);
    if (id === 0) baseCollected = BigInt(report.startTimeNanos) >= since;
  }
  return { ids, baseCollected };
};

// [what, code run in the vm, with spin() looping until the timeout]
const cases = [
  ['getOrCreateCpuProfiler: name getter',
    "native.profiling.getOrCreateCpuProfiler({ get name() { spin(); }, samplingIntervalMicroseconds: 10 })"],
  ['start: samplingIntervalMicroseconds getter',
    "native.profiling.start({ name: 't1', get samplingIntervalMicroseconds() { spin(); } })"],
  ['start: recordDebugInfo getter',
    "native.profiling.start({ name: 't2', samplingIntervalMicroseconds: 10, get recordDebugInfo() { spin(); } })"],
  ['start: onlyFilteredStacktraces getter',
    "native.profiling.start({ name: 't3', samplingIntervalMicroseconds: 10, get onlyFilteredStacktraces() { spin(); } })"],
  ['start: maxSampleCutoffDelayMicroseconds getter',
    "native.profiling.start({ name: 't4', samplingIntervalMicroseconds: 10, get maxSampleCutoffDelayMicroseconds() { spin(); } })"],
  ['getOrCreateCpuProfiler: Proxy get trap',
    "native.profiling.getOrCreateCpuProfiler(new Proxy({ name: 't5', samplingIntervalMicroseconds: 10 }, { get(t, k) { if (k === 'maxSampleCutoffDelayMicroseconds') spin(); return t[k]; } }))"],
  ['startCpuProfiler: id valueOf', "native.profiling.startCpuProfiler({ valueOf() { spin(); } })"],
  ['collect: id toString', "native.profiling.collect({ toString() { spin(); } })"],
  ['stop: id Proxy trap', "native.profiling.stop(new Proxy({}, { get() { spin(); } }))"],
  ['addTraceIdFilter: id valueOf',
    "native.profiling.addTraceIdFilter({ valueOf() { spin(); } }, '0af7651916cd43dd8448eb211c80319c')"],
  ['removeTraceIdFilter: id valueOf',
    "native.profiling.removeTraceIdFilter({ valueOf() { spin(); } }, '0af7651916cd43dd8448eb211c80319c')"],
  ['removeTraceIdFilter: trace id toString',
    "native.profiling.removeTraceIdFilter(0, { toString() { spin(); } })"],
  ['startMemoryProfiling: sampleIntervalBytes getter',
    "native.profiling.startMemoryProfiling({ get sampleIntervalBytes() { spin(); } })"],
  ['startMemoryProfiling: Proxy get trap',
    "native.profiling.startMemoryProfiling(new Proxy({ sampleIntervalBytes: 4096 }, { get(t, k) { if (k === 'maxStackDepth') spin(); return t[k]; } }))"],
];

const results = [];
for (const [what, code] of cases) {
  for (const end = Date.now() + 2; Date.now() < end;);
  const caseStart = BigInt(Date.now()) * 1000000n;
  const sandbox = { native, ranOn: false };
  let error = null;
  try {
    vm.runInNewContext('const spin = () => { for (;;) {} };\\n' + code + ';\\nranOn = true;', sandbox, { timeout: 200 });
  } catch (err) {
    error = err.code || err.message;
  }
  // Nothing created, started or stopped: only profiler 0 runs, no profiler
  // was added (the next one created gets the next id), no heap sampling.
  const probe = profiling.getOrCreateCpuProfiler({ name: 'probe ' + what, samplingIntervalMicroseconds: 1000 });
  const { ids, baseCollected } = runningIds(caseStart);
  results.push({ what, error, ranOn: sandbox.ranOn, running: ids, baseCollected, probe,
    heap: profiling.collectHeapProfile() !== null });
}
console.log(JSON.stringify({ base, results }));
`;

test('a vm timeout inside each kind of user callback ends the script and changes nothing', () => {
  const { base, results } = childJson(child, { timeout: 120000 });
  assert.equal(base, 0);
  results.forEach((r, i) => {
    assert.deepEqual(
      r,
      {
        what: r.what,
        error: 'ERR_SCRIPT_EXECUTION_TIMEOUT',
        ranOn: false,
        running: [0],
        baseCollected: false,
        probe: i + 1,
        heap: false,
      },
      r.what,
    );
  });
});
