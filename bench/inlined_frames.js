'use strict';
// How often a sample names a function that optimized code inlined into its
// caller: a small function called from a loop, with its caller optimized
// before the profile starts, and with the caller optimized while it runs.
// Each condition in a fresh process.
//   node bench/inlined_frames.js [processes=3]
const path = require('path');
const { spawnSync } = require('child_process');

const child = `
const { profiling } = require(${JSON.stringify(path.join(__dirname, '..'))});
function spin(n) { let x = 0; for (let i = 0; i < n; i++) x = (x + i * i) % 1000003; return x; }
function caller(n) { let s = 0; for (let k = 0; k < 20; k++) s += spin(n); return s; }
if (process.argv[1] === 'before') for (let k = 0; k < 3000; k++) caller(2000);
const id = profiling.start({ name: 'inlined', samplingIntervalMicroseconds: 500 });
const end = Date.now() + 300;
while (Date.now() < end) caller(2000);
const report = profiling.stop(id);
let named = 0;
for (const r of report.stacktraces) if (r.stacktrace.some((f) => f[1] === 'spin')) named++;
console.log(JSON.stringify({ samples: report.stacktraces.length, named }));
`;

const processes = Number(process.argv[2]) || 3;
console.log(`node ${process.version}: samples whose stack names the inlined function, ${processes} processes each`);
for (let round = 0; round < processes; round++) {
  for (const when of ['before', 'during']) {
    const run = spawnSync(process.execPath, ['-e', child, when], { encoding: 'utf8' });
    if (run.status !== 0) {
      console.log(`${when}: failed ${run.signal || run.status}`);
      continue;
    }
    const { samples, named } = JSON.parse(run.stdout.trim().split('\n').pop());
    console.log(`caller optimized ${when.padEnd(6)} the profile: ${named} of ${samples} samples name spin`);
  }
}
