'use strict';
// Runs every benchmark in this folder in turn, under the running node.
//   node bench/run.js [substring ...]   only the files whose name contains one
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const only = process.argv.slice(2);
const files = fs
  .readdirSync(__dirname)
  .filter((f) => f.endsWith('.js') && f !== path.basename(__filename))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();

let failed = 0;
for (const file of files) {
  console.log(`\n# ${file}`);
  const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, file)], { stdio: 'inherit' });
  if (result.status !== 0) {
    console.error(`# ${file} failed (${result.signal || result.status})`);
    failed++;
  }
}
process.exitCode = failed ? 1 : 0;
