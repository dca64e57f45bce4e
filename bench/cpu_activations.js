'use strict';
// Collect cost against the activation rate: a 1 s run at 100 us with one
// context entered and exited in a loop at about 1k, 90k, 600k activations per
// second, and as fast as the loop goes (about 3M/s). Each figure is the time
// of profiling.collect, with the report's index build and memory in it; the
// ratio column compares each rate with the 1k/s row of the same build.
//
//   node bench/cpu_activations.js [rounds]
//
// NATIVE_EXT_BINARY=path/metrics.node measures another build instead of this
// tree's; NATIVE_EXT_BASE_BINARY=path/metrics.node measures that build too, in
// the same process, rounds interleaved with this one ("before" and "after").
const path = require('path');
const v8 = require('v8');
const vm = require('vm');
const { median } = require('./support/stats');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const rounds = Number(process.argv[2] || 3);
const builds = [
  ['after', process.env.NATIVE_EXT_BINARY ? require(path.resolve(process.env.NATIVE_EXT_BINARY)) : require('..')],
];
if (process.env.NATIVE_EXT_BASE_BINARY) {
  builds.unshift(['before', require(path.resolve(process.env.NATIVE_EXT_BASE_BINARY))]);
}

const TRACE = '0af7651916cd43dd8448eb211c80319c';
const SPAN = 'b7ad6b7169203331';
const RATES = [1000, 90000, 600000, Infinity];

function spinUntil(ns) {
  let x = 0;
  while (process.hrtime.bigint() < ns) x++;
  return x;
}

// Enters and exits one context perMs times in every millisecond (as fast as
// it goes for Infinity) for one second; returns the pairs made.
function load(profiling, perMs) {
  const ctx = {};
  const end = process.hrtime.bigint() + 1000000000n;
  let pairs = 0;
  if (perMs === Infinity) {
    while (process.hrtime.bigint() < end) {
      for (let i = 0; i < 256; i++) {
        profiling.enterContext(ctx, TRACE, SPAN);
        profiling.exitContext(ctx);
      }
      pairs += 256;
    }
    return pairs;
  }
  for (let slice = process.hrtime.bigint(); slice < end; slice += 1000000n) {
    for (let i = 0; i < perMs; i++) {
      profiling.enterContext(ctx, TRACE, SPAN);
      profiling.exitContext(ctx);
    }
    pairs += perMs;
    spinUntil(slice + 1000000n);
  }
  return pairs;
}

let names = 0;
function once(profiling, rate) {
  const id = profiling.start({ name: `activations-${names++}`, samplingIntervalMicroseconds: 100 });
  const pairs = load(profiling, rate === Infinity ? Infinity : rate / 1000);
  gc();
  const t0 = process.hrtime.bigint();
  const report = profiling.collect(id);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  profiling.stop(id);
  let attributed = 0;
  for (const r of report.stacktraces) if (r.spanId) attributed++;
  return { ms, pairs, samples: report.stacktraces.length, attributed };
}

console.log(`node ${process.version}, 1 s runs at 100 us, ${rounds} rounds, builds: ${builds.map((b) => b[0]).join(', ')}`);
for (const [, native] of builds) once(native.profiling, 1000);  // warm-up
const results = new Map();
for (let round = 0; round < rounds; round++) {
  for (const rate of RATES) {
    for (const [label, native] of builds) {
      const key = `${label}/${rate}`;
      if (!results.has(key)) results.set(key, []);
      results.get(key).push(once(native.profiling, rate));
    }
  }
}
console.log('  build   activations/s  samples  attributed | collect ms: median (min-max) | x the 1k/s row');
for (const [label] of builds) {
  const base = median(results.get(`${label}/1000`).map((r) => r.ms));
  for (const rate of RATES) {
    const runs = results.get(`${label}/${rate}`);
    const ms = runs.map((r) => r.ms);
    const m = median(ms);
    console.log(
      `  ${label.padEnd(6)} ${String(Math.round(median(runs.map((r) => r.pairs)))).padStart(14)} ` +
        `${String(median(runs.map((r) => r.samples))).padStart(8)} ${String(median(runs.map((r) => r.attributed))).padStart(11)} | ` +
        `${m.toFixed(1).padStart(8)} (${Math.min(...ms).toFixed(1)}-${Math.max(...ms).toFixed(1)})`.padEnd(30) +
        ` | ${(m / base).toFixed(2)}`,
    );
  }
}
if (builds.length === 2) {
  const line = RATES.map((rate) => {
    const a = median(results.get(`after/${rate}`).map((r) => r.ms));
    const b = median(results.get(`before/${rate}`).map((r) => r.ms));
    return `${rate === Infinity ? 'max' : rate}/s ${(a / b).toFixed(3)}`;
  });
  console.log(`  after / before, collect: ${line.join(', ')}`);
}
