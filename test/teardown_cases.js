'use strict';
// The teardown table shared by the suite and scripts/teardown_matrix.js:
// every exit mode crossed with every set of features left running.
const path = require('path');
const { spawn } = require('child_process');

const fixture = path.join(__dirname, 'fixtures', 'teardown.js');

const modes = [
  { mode: 'natural', code: 0 },
  { mode: 'exit', code: 0 },
  { mode: 'uncaught', code: 1 },
  { mode: 'sigterm', code: 0 },
];
const featureSets = ['none', 'metrics', 'cpu', 'heap', 'metrics,cpu,heap'];

const cells = modes.flatMap(({ mode, code }) =>
  featureSets.map((features) => ({ mode, features, code })),
);

// glibc fills freed memory with this byte: an engine sampler that still reads
// the isolate after the host freed it at exit then faults on every run, on
// every Node, instead of reading stale memory that happens to look intact.
const childEnv = { ...process.env, MALLOC_PERTURB_: '165' };

function runCell(cell, nodePath = process.execPath) {
  return new Promise((resolve) => {
    const child = spawn(nodePath, [fixture, cell.mode, cell.features], {
      env: childEnv,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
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
