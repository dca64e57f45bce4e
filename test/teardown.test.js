'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const path = require('path');
const { Worker } = require('worker_threads');
const { cells, runCell, runPool } = require('./teardown_cases');

const RUNS_PER_CELL = 3;

test('every exit mode ends with its own code and no signal, whatever is running', async () => {
  const jobs = cells.flatMap((cell) =>
    Array.from({ length: RUNS_PER_CELL }, () => async () => ({ cell, ...(await runCell(cell)) })),
  );
  const results = await runPool(jobs, Math.max(2, os.cpus().length - 1));
  const failures = results
    .filter((r) => r.signal !== null || r.code !== r.cell.code)
    .map(
      (r) =>
        `${r.cell.mode}/${r.cell.features}: code ${r.code} signal ${r.signal}` +
        ` (want ${r.cell.code})\n${r.stderr.slice(-400)}`,
    );
  assert.deepStrictEqual(failures, []);
});

test('a worker thread gets a clear error and the main thread goes on', async () => {
  const native = require('..');
  const root = path.join(__dirname, '..');
  const message = await new Promise((resolve, reject) => {
    const worker = new Worker(
      `const { parentPort } = require('worker_threads');
       try { require(${JSON.stringify(root)}); parentPort.postMessage('loaded'); }
       catch (err) { parentPort.postMessage(err.message); }`,
      { eval: true },
    );
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.match(message, /only be loaded on the main thread/);

  native.metrics.start();
  const report = native.metrics.collect();
  assert.deepStrictEqual(Object.keys(report), ['eventLoopLag', 'gc']);
  const id = native.profiling.start({ name: 'after-worker', samplingIntervalMicroseconds: 1000 });
  const end = Date.now() + 30;
  while (Date.now() < end);
  const stopped = native.profiling.stop(id);
  assert.deepStrictEqual(Object.keys(stopped), ['stacktraces', 'startTimeNanos']);
});
