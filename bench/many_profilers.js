'use strict';
// Resident memory against the number of CPU profilers running together. Each
// count runs in a fresh process with 20,000 compiled functions loaded (the
// engine logs code into every running profiler): RSS growth over the
// baseline once all are started, after 10 collect rounds, and per stop+start
// of one profiler beside the others. Rounds interleave the counts.
//
//   node bench/many_profilers.js [rounds] [counts, comma-separated]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on;
// for the logging-mode comparison, one built with v8::kLazyLogging in
// createProfiler (src/native_ext/profiling/profiler_options_binding.cpp).
const path = require('path');
const { spawnSync } = require('child_process');
const { median } = require('./support/stats');

const rounds = Number(process.argv[2] || 2);
const counts = (process.argv[3] || '1,2,5,10,20').split(',').map(Number);
const restarts = 10;

const child = `
const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(process.env.NATIVE_EXT_BINARY)
  : require(${JSON.stringify(path.join(__dirname, '..'))});
const n = Number(process.argv[1]);
const rss = () => process.memoryUsage.rss();
const fns = [];
for (let i = 0; i < 20000; i++) fns.push(new Function('a', 'return a * ' + i + ' + ' + (i % 7) + ';'));
let sum = 0;
for (const f of fns) sum += f(2);
function spin(ms) { const end = Date.now() + ms; while (Date.now() < end) for (const f of fns.slice(0, 100)) sum += f(1); }
globalThis.gc();
const base = rss();
const ids = [];
for (let i = 0; i < n; i++) ids.push(profiling.start({ name: 'p' + i, samplingIntervalMicroseconds: 1000 }));
spin(200);
globalThis.gc();
const started = rss() - base;
for (let r = 0; r < 10; r++) { spin(20); for (const id of ids) profiling.collect(id); }
globalThis.gc();
const collected = rss() - base;
for (let r = 0; r < ${restarts}; r++) {
  profiling.stop(ids[0]);
  profiling.startCpuProfiler(ids[0]);
  spin(20);
}
globalThis.gc();
const restarted = rss() - base;
for (const id of ids) profiling.stop(id);
console.log(JSON.stringify({ started, collected, perRestart: (restarted - collected) / ${restarts}, sum }));
`;

const results = new Map(counts.map((n) => [n, []]));
for (let r = 0; r < rounds; r++) {
  for (const n of counts) {
    const run = spawnSync(process.execPath, ['--expose-gc', '-e', child, '--', String(n)], {
      encoding: 'utf8',
      timeout: 300000,
      env: process.env,
    });
    if (run.status !== 0) {
      console.error(`${n} profilers: ${run.signal || run.status} ${run.stderr.slice(-500)}`);
      continue;
    }
    results.get(n).push(JSON.parse(run.stdout.trim().split('\n').pop()));
  }
}

const mb = (bytes) => (bytes / 1048576).toFixed(1);
const cell = (xs) => `${mb(median(xs))} (${mb(Math.min(...xs))} to ${mb(Math.max(...xs))})`;
console.log(`node ${process.version}, ${rounds} rounds, RSS growth in MB over the baseline, median (range)`);
console.log('| profilers | all started | after 10 collect rounds | per stop+start of one |');
console.log('|---|---|---|---|');
for (const [n, runs] of results) {
  if (runs.length === 0) {
    console.log(`| ${n} | failed | | |`);
    continue;
  }
  const pick = (key) => cell(runs.map((x) => x[key]));
  console.log(`| ${n} | ${pick('started')} | ${pick('collected')} | ${pick('perRestart')} |`);
}
