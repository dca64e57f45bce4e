'use strict';
// Resident memory after a spike of a million contexts left open for 3 s
// (test/fixtures/context_spike.js, the same child as the test's), each round
// in a fresh process.
//
//   node bench/context_spike.js [rounds] [contexts] [seconds open]
//
// NATIVE_EXT_COMPARE=label=path/to/metrics.node,... adds builds measured in
// the same rounds. Each process peaks at about 3.5 GB with the defaults.
const path = require('path');
const { spawnSync } = require('child_process');
const { spread } = require('./support/stats');
const { spikeSource } = require('../test/fixtures/context_spike');

const rounds = Number(process.argv[2] || 3);
const contexts = Number(process.argv[3] || 1000000);
const seconds = Number(process.argv[4] || 3);

const builds = [['this build', '']];
for (const entry of (process.env.NATIVE_EXT_COMPARE || '').split(',').filter(Boolean)) {
  const at = entry.indexOf('=');
  builds.push([entry.slice(0, at), path.resolve(entry.slice(at + 1))]);
}

const child = spikeSource(contexts, seconds * 1000);

const results = new Map(builds.map(([label]) => [label, []]));
for (let r = 0; r < rounds; r++) {
  for (const [label, binary] of builds) {
    const env = { ...process.env, NATIVE_EXT_ROOT: path.join(__dirname, '..') };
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
