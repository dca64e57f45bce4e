'use strict';
// The main thread's exit while CPU profiles run. The host disposes of the
// platform without tearing the environment down, and a profile left running
// then had the engine's sampling thread report to the freed platform: with
// the fixture's busy certificate thread, 9-24% of process.exit() runs and
// 2-9% of uncaught exceptions crashed (Node 20-26). Without the fix this
// batch passes by chance about once in 400 runs on Node 20, the least
// affected, and far less often on the others. CI runs it under every
// pinned Node.
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { runPool } = require('./teardown_cases');

const fixture = path.join(__dirname, 'fixtures', 'exit_with_profiles.js');
const childTimeoutMs = Number(process.env.TEARDOWN_CHILD_TIMEOUT_MS) || 30000;

const rows = [
  { mode: 'exit', code: 0, runs: 60 },
  { mode: 'uncaught', code: 1, runs: 30 },
  { mode: 'listener-stop', code: 0, runs: 10 },
];

function runChild(mode) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [fixture, mode], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => {
      stdout += d;
    });
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), childTimeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test('exits with CPU profiles running end with their code and no signal', async () => {
  const jobs = rows.flatMap((row) =>
    Array.from({ length: row.runs }, () => async () => ({ row, ...(await runChild(row.mode)) })),
  );
  const results = await runPool(jobs, Math.max(2, Math.min(8, os.cpus().length - 1)));
  const failures = results
    .filter((r) => r.signal !== null || r.code !== r.row.code)
    .map((r) => `${r.row.mode}: code ${r.code} signal ${r.signal}\n${r.stderr.slice(-300)}`);
  assert.deepStrictEqual(failures, []);
});

test("an 'exit' listener still stops or collects a running profile and gets its report", async () => {
  const modes = ['listener-stop', 'listener-collect'];
  const results = await Promise.all(modes.flatMap((mode) => [runChild(mode), runChild(mode)]));
  for (const r of results) {
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.stdout, '{"report":true}', r.stderr);
  }
});
