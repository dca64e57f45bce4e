'use strict';
// The teardown table shared by the suite and scripts/teardown_matrix.js:
// every exit mode crossed with every set of features left running, for the
// process and for a Worker in it.
const path = require('path');
const { spawn } = require('child_process');

const processFixture = path.join(__dirname, 'fixtures', 'teardown.js');
const workerFixture = path.join(__dirname, 'fixtures', 'worker_teardown.js');
// A child that hangs is killed and fails its cell; emulated runs (arm64
// under qemu) need longer. A cell takes a fraction of a second here.
const childTimeoutMs = Number(process.env.TEARDOWN_CHILD_TIMEOUT_MS) || 60000;

// glibc fills freed memory with this byte: an engine sampler that still reads
// the isolate after the host freed it at exit then faults on every run, on
// every Node, instead of reading stale memory that happens to look intact.
const childEnv = { ...process.env, MALLOC_PERTURB_: '165' };

const modes = [
  { mode: 'natural', code: 0 },
  { mode: 'exit', code: 0 },
  { mode: 'uncaught', code: 1 },
  { mode: 'sigterm', code: 0 },
];
const featureSets = ['none', 'metrics', 'cpu', 'heap', 'metrics,cpu,heap'];

// How a Worker ends (test/fixtures/worker_teardown.js); the process always
// exits 0.
const workerModes = [
  'natural',
  'exit',
  'throw',
  'terminate',
  'terminate-collect',
  'terminate-heap-collect',
  'terminate-contexts',
  'direct',
  'process-exit',
];

const cells = [
  ...modes.flatMap(({ mode, code }) =>
    featureSets.map((features) => ({ mode, features, code, fixture: processFixture })),
  ),
  ...workerModes.flatMap((how) =>
    featureSets.map((features) => ({
      mode: `worker-${how}`,
      how,
      features,
      code: 0,
      fixture: workerFixture,
    })),
  ),
];

function runCell(cell, nodePath = process.execPath) {
  return new Promise((resolve) => {
    const child = spawn(nodePath, [cell.fixture, cell.how || cell.mode, cell.features], {
      env: childEnv,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), childTimeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr });
    });
  });
}

// Runs jobs with at most `limit` children at a time.
async function runPool(jobs, limit) {
  const results = new Array(jobs.length);
  let next = 0;
  async function worker() {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, jobs.length) }, worker));
  return results;
}

module.exports = { cells, runCell, runPool };
