'use strict';
// What a CPU sampling interval costs: process CPU per wall second while a
// profile runs over a busy loop, the samples one run reports, and the wall
// time of a fixed piece of allocating work under the profile. Intervals below
// 1 us (negative, or 2^31 and more, which wrap) are the misuse cases. Each
// interval runs in its own process under a kill timer, rounds interleaved.
//
//   node bench/intervals.js [rounds]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on.
const path = require('path');
const { spawnSync } = require('child_process');
const { median } = require('./support/stats');

const intervals = [-1, -1000, 2 ** 31, 0, 1, 1000];
const rounds = Number(process.argv[2] || 3);
const killAfterMs = 120000;

const child = `
const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(process.env.NATIVE_EXT_BINARY)
  : require(${JSON.stringify(path.join(__dirname, '..'))});
const interval = Number(process.argv[1]);
function spin(ms) { const end = Date.now() + ms; let n = 0; while (Date.now() < end) n++; return n; }
function work(n) { let a = []; for (let i = 0; i < n; i++) { a.push({ i, s: 'x' + i }); if (a.length > 1000) a = []; } return a.length; }
const id = profiling.start({ name: 'interval', samplingIntervalMicroseconds: interval });
const cpu0 = process.cpuUsage();
const wall0 = process.hrtime.bigint();
spin(1000);
const wall1 = process.hrtime.bigint();
const cpu = process.cpuUsage(cpu0);
work(1e6);
const wall2 = process.hrtime.bigint();
const report = profiling.stop(id);
const later = process.hrtime.bigint();
const id2 = profiling.start({ name: 'later', samplingIntervalMicroseconds: 1000 });
const startMs = Number(process.hrtime.bigint() - later) / 1e6;
profiling.stop(id2);
console.log(JSON.stringify({
  cpuPerWall: (cpu.user + cpu.system) / (Number(wall1 - wall0) / 1e3),
  samples: report === null ? -1 : report.stacktraces.length,
  workMs: Number(wall2 - wall1) / 1e6,
  laterStartMs: startMs,
}));
`;

const results = new Map(intervals.map((i) => [i, []]));
for (let r = 0; r < rounds; r++) {
  for (const interval of intervals) {
    const run = spawnSync(process.execPath, ['-e', child, '--', String(interval)], {
      encoding: 'utf8',
      timeout: killAfterMs,
      env: process.env,
    });
    if (run.status !== 0) {
      console.error(`interval ${interval}: ${run.signal || run.status} ${run.stderr.slice(-500)}`);
      results.get(interval).push({ failed: run.signal || run.status });
      continue;
    }
    results.get(interval).push(JSON.parse(run.stdout.trim().split('\n').pop()));
  }
}

const range = (xs, digits) =>
  `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)})`;

console.log(`node ${process.version}, ${rounds} rounds, median (min-max)`);
console.log('| interval (us) | CPU per wall second | samples per run | 1e6 allocating steps (ms) | next start (ms) |');
console.log('|---|---|---|---|---|');
for (const [interval, runs] of results) {
  const ok = runs.filter((x) => x.failed === undefined);
  const failed = runs.length - ok.length;
  const cells = ok.length
    ? [
        range(ok.map((x) => x.cpuPerWall), 2),
        range(ok.map((x) => x.samples), 0),
        range(ok.map((x) => x.workMs), 0),
        range(ok.map((x) => x.laterStartMs), 1),
      ]
    : ['-', '-', '-', '-'];
  const note = failed ? ` (${failed} of ${runs.length} killed or failed)` : '';
  console.log(`| ${interval}${note} | ${cells.join(' | ')} |`);
}
