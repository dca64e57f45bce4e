'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const { cells, runCell, runPool } = require('./teardown_cases');

const RUNS_PER_CELL = 3;

// A load error names its cause first and a crash last: both ends of stderr.
const brief = (text) => (text.length <= 1000 ? text : `${text.slice(0, 500)}\n...\n${text.slice(-500)}`);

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
        ` (want ${r.cell.code})\n${brief(r.stderr)}`,
    );
  assert.deepStrictEqual(failures, []);
});
