'use strict';
// Runs every cell of the teardown table many times (default 20) and prints a
// table of outcomes. Exits 1 if any run ends with a signal or a wrong code.
//   node scripts/teardown_matrix.js [runs] [path/to/node]
const os = require('os');
const { cells, runCell, runPool } = require('../test/teardown_cases');

async function main() {
  const runs = Number(process.argv[2] || 20);
  const nodePath = process.argv[3] || process.execPath;
  const jobs = cells.flatMap((cell) =>
    Array.from({ length: runs }, () => async () => ({ cell, ...(await runCell(cell, nodePath)) })),
  );
  const results = await runPool(jobs, Math.max(2, os.cpus().length - 1));
  let bad = 0;
  console.log(`node ${nodePath}, ${runs} runs per cell`);
  for (const cell of cells) {
    const mine = results.filter((r) => r.cell === cell);
    const ok = mine.filter((r) => r.signal === null && r.code === cell.code).length;
    const outcomes = [...new Set(mine.map((r) => (r.signal ? r.signal : `exit ${r.code}`)))];
    bad += mine.length - ok;
    console.log(
      `${cell.mode.padEnd(29)} ${cell.features.padEnd(17)} ${ok}/${mine.length} ok  (${outcomes.join(', ')})`,
    );
  }
  process.exitCode = bad === 0 ? 0 : 1;
}

main();
