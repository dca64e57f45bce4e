'use strict';
// Worker threads: every thread its own samplers, profilers, ids, filters and
// contexts. The threads run in a child process, so that a crash shows as a
// failed row rather than ending the test run.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const fixture = path.join(__dirname, 'fixtures', 'worker_table.js');
const THREADS = 5;
const traceOf = (k) => (k + 1).toString(16).repeat(32);
const spanOf = (thread, k) => `${'a'.repeat(14)}${thread}${k}`;

function runTable() {
  const result = spawnSync(process.execPath, [fixture], { encoding: 'utf8', timeout: 120000 });
  assert.equal(result.signal, null, `the table's process ended by ${result.signal}\n${result.stderr}`);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

const expectedSignature = [
  ['metrics', ['start', 'collect', 'reset'].map((name) => [name, 'function', 0])],
  [
    'profiling',
    [
      'getOrCreateCpuProfiler', 'startCpuProfiler', 'addTraceIdFilter', 'removeTraceIdFilter',
      'start', 'stop', 'collect', 'enterContext', 'exitContext', 'startMemoryProfiling',
      'collectHeapProfile', 'stopMemoryProfiling',
    ].map((name) => [name, 'function', 0]),
  ],
];

test('the main thread and four Workers profile at once, each with its own state', () => {
  const { summaries } = runTable();
  assert.deepEqual(Object.keys(summaries), ['0', '1', '2', '3', '4']);
  for (let t = 0; t < THREADS; t++) {
    const s = summaries[t];
    const who = t === 0 ? 'main thread' : `worker ${t}${t === THREADS - 1 ? ' (binary loaded directly)' : ''}`;
    assert.deepEqual(s.signature, expectedSignature, `${who}: exports`);
    // Ids count from 0 in each thread, whatever the others created.
    assert.deepEqual(s.ids, t === 0 ? [0, 1, 2] : [0, 1], `${who}: ids`);
    // Every thread entered the same five traces under span ids of its own:
    // its report holds its own spans, all five, and no other thread's.
    const own = Array.from({ length: THREADS }, (_, k) => `${traceOf(k)}/${spanOf(t, k)}`);
    assert.deepEqual(s.everything, own, `${who}: attributed spans`);
    // Its filtering profiler kept only its own trace, whatever the others filter.
    assert.deepEqual(s.filtered, [`${traceOf(t)}/${spanOf(t, t)}`], `${who}: filtered spans`);
  }
});

test("a Worker's metrics follow its own loop: its block shows there and not in the main thread", () => {
  const { summaries } = runTable();
  const blockNs = 50e6;
  for (let t = 1; t < THREADS; t++) {
    assert.ok(summaries[t].lag.max >= blockNs, `worker ${t}: max lag ${summaries[t].lag.max} ns`);
  }
  assert.ok(summaries[0].lag.count > 0, 'the main thread sampled its own turns');
  assert.ok(summaries[0].lag.max < blockNs, `main thread: max lag ${summaries[0].lag.max} ns`);
});
