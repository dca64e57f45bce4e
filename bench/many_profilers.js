'use strict';
// What CPU profilers cost a process with 20,000 compiled functions loaded,
// each case in a fresh process, rounds interleaving the cases:
// - resident memory against the number of profilers running together: RSS
//   growth over the baseline once all are started, after 10 collect rounds,
//   and over 60 stop+starts of one profiler beside the others;
// - compiling 20,000 more functions with no profiler, beside one idle
//   (created, never started) and beside one stopped, and the creation time.
//
//   node bench/many_profilers.js [rounds] [counts, comma-separated; 0 for none]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on;
// NATIVE_EXT_COMPARE=label=path,label=path adds builds measured in the same
// rounds, side by side (for example one built with v8::kEagerLogging or
// v8::kLazyLogging throughout in src/native_ext/profiling/engine_profiler_binding.cpp),
// at the counts in NATIVE_EXT_COMPARE_COUNTS (default 1,5: lazy logging
// throughout keeps about 1.4 GB after 60 restarts beside 4 others).
const path = require('path');
const { spawnSync } = require('child_process');
const { spread } = require('./support/stats');

const rounds = Number(process.argv[2] || 3);
const counts = (process.argv[3] || '1,2,5,10,20').split(',').map(Number).filter((n) => n > 0);
const restarts = 60;
const functions = 20000;

const compareCounts = counts.length
  ? (process.env.NATIVE_EXT_COMPARE_COUNTS || '1,5').split(',').map(Number)
  : [];
const builds = [['this build', process.env.NATIVE_EXT_BINARY || '', counts]];
for (const entry of (process.env.NATIVE_EXT_COMPARE || '').split(',').filter(Boolean)) {
  const at = entry.indexOf('=');
  builds.push([entry.slice(0, at), path.resolve(entry.slice(at + 1)), compareCounts]);
}

const load = `
const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(process.env.NATIVE_EXT_BINARY)
  : require(${JSON.stringify(path.join(__dirname, '..'))});
const rss = () => { globalThis.gc(); return process.memoryUsage.rss(); };
let compiled = 0;
const compile = (n) => {
  const fns = [];
  for (let i = 0; i < n; i++) fns.push(new Function('a', 'return a * ' + compiled++ + ' + ' + (i % 7) + ';'));
  let sum = 0;
  for (const f of fns) sum += f(2);
  return fns;
};
const fns = compile(${functions});
let sum = 0;
function spin(ms) { const end = Date.now() + ms; while (Date.now() < end) for (const f of fns.slice(0, 100)) sum += f(1); }
`;

const memoryChild = `${load}
const n = Number(process.argv[1]);
const base = rss();
const ids = [];
for (let i = 0; i < n; i++) ids.push(profiling.start({ name: 'p' + i, samplingIntervalMicroseconds: 1000 }));
spin(200);
const started = rss() - base;
for (let r = 0; r < 10; r++) { spin(20); for (const id of ids) profiling.collect(id); }
const collected = rss() - base;
for (let r = 0; r < ${restarts}; r++) {
  profiling.stop(ids[0]);
  profiling.startCpuProfiler(ids[0]);
  spin(20);
}
const restarted = rss() - base;
for (const id of ids) profiling.stop(id);
console.log(JSON.stringify({ started, collected, restarts: restarted - collected, sum }));
`;

// Batches of new functions after the case is set up; the median batch.
const compileChild = `${load}
const kind = process.argv[1];
let createMs = null;
if (kind !== 'none') {
  const t0 = process.hrtime.bigint();
  const id = profiling.getOrCreateCpuProfiler({ name: 'p', samplingIntervalMicroseconds: 1000 });
  createMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (kind === 'stopped') {
    profiling.startCpuProfiler(id);
    spin(100);
    profiling.stop(id);
  }
}
const before = rss();
const batches = [];
for (let b = 0; b < 5; b++) {
  const t0 = process.hrtime.bigint();
  compile(${functions});
  batches.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
batches.sort((a, b) => a - b);
console.log(JSON.stringify({ compileMs: batches[2], createMs, rssGrowth: rss() - before, sum }));
`;

function runChild(source, arg, binary) {
  const env = { ...process.env };
  if (binary) env.NATIVE_EXT_BINARY = binary;
  else delete env.NATIVE_EXT_BINARY;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', source, '--', arg], {
    encoding: 'utf8',
    timeout: 600000,
    env,
  });
  if (run.status !== 0) {
    console.error(`${arg}: ${run.signal || run.status} ${run.stderr.slice(-500)}`);
    return null;
  }
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

const kinds = ['none', 'idle', 'stopped'];
const memory = new Map();
const compiling = new Map();
for (const [label, , ns] of builds) {
  for (const n of ns) memory.set(`${label}/${n}`, []);
  for (const kind of kinds) compiling.set(`${label}/${kind}`, []);
}
for (let r = 0; r < rounds; r++) {
  for (const [label, binary, ns] of builds) {
    // The cases take turns at going first.
    for (const kind of [...kinds.slice(r % 3), ...kinds.slice(0, r % 3)]) {
      const result = runChild(compileChild, kind, binary);
      if (result) compiling.get(`${label}/${kind}`).push({ round: r, ...result });
    }
    for (const n of ns) {
      const result = runChild(memoryChild, String(n), binary);
      if (result) memory.get(`${label}/${n}`).push(result);
    }
  }
}

const mb = (bytes) => bytes / 1048576;
const cell = (xs, digits = 1) => (xs.length ? spread(xs, digits) : 'failed');
console.log(`node ${process.version}, ${rounds} rounds, ${functions} functions loaded; median [min-max]`);
if (memory.size) {
  console.log('');
  console.log('RSS growth in MB over the baseline:');
  console.log(`| build | profilers running | all started | after 10 collect rounds | over ${restarts} stop+starts of one |`);
  console.log('|---|---|---|---|---|');
  for (const [label, , ns] of builds) {
    for (const n of ns) {
      const runs = memory.get(`${label}/${n}`);
      const pick = (key) => cell(runs.map((x) => mb(x[key])));
      console.log(`| ${label} | ${n} | ${pick('started')} | ${pick('collected')} | ${pick('restarts')} |`);
    }
  }
}
console.log('');
console.log(`Compiling ${functions} more functions (ms, and the ratio to no profiler in the same round), RSS growth over the batches, creation (ms):`);
console.log('| build | profiler | compile ms | x no profiler | RSS growth MB | creation ms |');
console.log('|---|---|---|---|---|---|');
for (const [label] of builds) {
  const none = new Map(compiling.get(`${label}/none`).map((x) => [x.round, x.compileMs]));
  for (const kind of kinds) {
    const runs = compiling.get(`${label}/${kind}`);
    const ratios = runs.filter((x) => none.has(x.round)).map((x) => x.compileMs / none.get(x.round));
    const create = runs.filter((x) => x.createMs !== null).map((x) => x.createMs);
    console.log(
      `| ${label} | ${kind} | ${cell(runs.map((x) => x.compileMs), 0)} | ` +
        `${kind === 'none' ? '1' : cell(ratios, 2)} | ${cell(runs.map((x) => mb(x.rssGrowth)))} | ` +
        `${create.length ? spread(create, 1) : ''} |`,
    );
  }
}
