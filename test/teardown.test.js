'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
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
