'use strict';
// Resident memory after a spike: one profiler runs while a million contexts
// are entered, left open for 3 s and exited (each activation is filed into
// every 100 ms bucket it spans), then the run is stopped. RSS before the
// spike (after a light run and a collect), at its peak and after the stop,
// each round in a fresh process. The contexts stay alive throughout, so the
// JavaScript heap is the same before and after.
//
//   node bench/context_spike.js [rounds] [contexts] [seconds open]
//
// NATIVE_EXT_COMPARE=label=path/to/metrics.node,... adds builds measured in
// the same rounds. Each process peaks at about 3.5 GB with the defaults.
const path = require('path');
const { spawnSync } = require('child_process');
const { spread } = require('./support/stats');

const rounds = Number(process.argv[2] || 3);
const contexts = Number(process.argv[3] || 1000000);
const seconds = Number(process.argv[4] || 3);

const builds = [['this build', '']];
for (const entry of (process.env.NATIVE_EXT_COMPARE || '').split(',').filter(Boolean)) {
  const at = entry.indexOf('=');
  builds.push([entry.slice(0, at), path.resolve(entry.slice(at + 1))]);
}

const child = `
const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(process.env.NATIVE_EXT_BINARY)
  : require(${JSON.stringify(path.join(__dirname, '..'))});
const rss = () => { globalThis.gc(); return process.memoryUsage.rss(); };
const trace = '0af7651916cd43dd8448eb211c80319c';
const span = '00f067aa0ba902b7';
const contexts = Array.from({ length: ${contexts} }, () => ({}));
const hashes = new WeakMap();
for (const c of contexts) hashes.set(c, 0);
const id = profiling.start({ name: 'spike', samplingIntervalMicroseconds: 1000 });
for (const c of contexts.slice(0, 1000)) { profiling.enterContext(c, trace, span); profiling.exitContext(c); }
profiling.collect(id);
const before = rss();
for (const c of contexts) profiling.enterContext(c, trace, span);
setTimeout(() => {
  for (const c of contexts) profiling.exitContext(c);
  const peak = rss();
  profiling.stop(id);
  const after = rss();
  console.log(JSON.stringify({ before, peak, after }));
}, ${seconds * 1000});
`;

const results = new Map(builds.map(([label]) => [label, []]));
for (let r = 0; r < rounds; r++) {
  for (const [label, binary] of builds) {
    const env = { ...process.env };
    if (binary) env.NATIVE_EXT_BINARY = binary;
    else delete env.NATIVE_EXT_BINARY;
    const run = spawnSync(process.execPath, ['--expose-gc', '-e', child], {
      encoding: 'utf8',
      timeout: 300000,
      env,
    });
    if (run.status !== 0) {
      console.error(`${label}: ${run.signal || run.status} ${run.stderr.slice(-500)}`);
      continue;
    }
    results.get(label).push(JSON.parse(run.stdout.trim().split('\n').pop()));
  }
}

const mb = (xs) => spread(xs.map((x) => x / 1048576), 1);
console.log(
  `node ${process.version}, ${rounds} rounds, ${contexts} contexts open for ${seconds} s; RSS in MB, median [min-max]`,
);
console.log('| build | before the spike | at its peak | after the stop | after - before |');
console.log('|---|---|---|---|---|');
for (const [label, runs] of results) {
  if (runs.length === 0) {
    console.log(`| ${label} | failed | | | |`);
    continue;
  }
  const pick = (f) => mb(runs.map(f));
  console.log(
    `| ${label} | ${pick((x) => x.before)} | ${pick((x) => x.peak)} | ${pick((x) => x.after)} | ` +
      `${pick((x) => x.after - x.before)} |`,
  );
}
