'use strict';
// Cost of the format converters per sample, beside the cost of building the
// report they read. Each round profiles a 40-frame workload at 100 us until
// about 10,000 samples are in (half of the work inside spans of 8 traces),
// takes the report with collect (its profilerProcessingStepDuration is the
// report's own build time), then converts it: pprof (build, gzip encode),
// .cpuprofile (build + JSON text), folded text, and the flame page.
// Figures are the median and the best of the rounds (other load only adds
// time, so the best is the steadier figure); ratios are converter /
// report build, per sample, in the same round. Goal: toPprof + encodePprof
// below 1.
//
//   node bench/formats.js [rounds] [samples]
const v8 = require('node:v8');
const vm = require('node:vm');
const crypto = require('node:crypto');
const { profiling } = require('..');
const formats = require('../formats');
const { median } = require('./support/stats');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const rounds = Number(process.argv[2] || 9);
const wantSamples = Number(process.argv[3] || 10000);
const INTERVAL_US = 100;
// With the frames of the module and the round above it, 40 frames a sample.
const DEPTH = 28;

function leafA(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x++;
  return x;
}
function leafB(ms) {
  const end = Date.now() + ms;
  let x = 1;
  while (Date.now() < end) x = (x * 3) % 1000003;
  return x;
}
// Two functions on the way down, picked by the bits of k, give the run a few
// hundred distinct stacks, as a real service has.
function down(depth, k, ms) {
  if (depth === 0) return k & 1 ? leafA(ms) : leafB(ms);
  return (k >> depth % 6) & 1 ? down(depth - 1, k, ms) + 1 : across(depth - 1, k, ms) + 1;
}
function across(depth, k, ms) {
  if (depth === 0) return k & 2 ? leafA(ms) : leafB(ms);
  return (k >> depth % 6) & 1 ? down(depth - 1, k, ms) + 2 : across(depth - 1, k, ms) + 2;
}

const traces = Array.from({ length: 8 }, () => [crypto.randomBytes(16).toString('hex'), crypto.randomBytes(8).toString('hex')]);

function workload(ms) {
  const end = Date.now() + ms;
  for (let k = 0; Date.now() < end; k++) {
    const ctx = {};
    const span = k % 2 === 0 ? traces[(k >> 1) % traces.length] : null;
    if (span) profiling.enterContext(ctx, span[0], span[1]);
    down(DEPTH, k % 64, 1);
    if (span) profiling.exitContext(ctx);
  }
}

const nowNs = () => process.hrtime.bigint();

// The report's strings are fresh: no hash computed yet. A converter that
// runs on a report another one read already would find them hashed, so
// each converter gets a copy with fresh strings of its own.
const fresh = (text) => Buffer.from(text).toString();
function copyOf(report) {
  return {
    startTimeNanos: report.startTimeNanos,
    stacktraces: report.stacktraces.map((r) => ({
      ...r,
      timestamp: fresh(r.timestamp),
      stacktrace: r.stacktrace.map((f) => [fresh(f[0]), fresh(f[1]), f[2], f[3]]),
    })),
  };
}

function timed(fn) {
  gc();
  const t0 = nowNs();
  const value = fn();
  return { ns: Number(nowNs() - t0), value };
}

// The profile runs only around the workload: a collection under it would
// add one-frame "(garbage collector)" samples.
// On a loaded machine the sampler gets fewer samples than the interval
// promises, so each round runs as long as the last one needed per sample.
let msPerSample = INTERVAL_US / 1000;
function round() {
  const wallMs = Math.ceil(wantSamples * msPerSample);
  gc();
  const id = profiling.start({ name: 'bench-formats', samplingIntervalMicroseconds: INTERVAL_US });
  workload(wallMs);
  const report = profiling.collect(id);
  profiling.stop(id);
  const n = report.stacktraces.length;
  msPerSample = Math.min(1, wallMs / Math.max(1, n));
  const options = { samplingIntervalMicroseconds: INTERVAL_US };
  const pprof = timed(() => formats.toPprof(report, options));
  const encode = timed(() => formats.encodePprof(pprof.value));
  let copy = copyOf(report);
  const cpu = timed(() => JSON.stringify(formats.toCpuProfile(copy)));
  copy = copyOf(report);
  const folded = timed(() => formats.toFolded(copy));
  copy = copyOf(report);
  const flame = timed(() => formats.toFlameGraphHtml(copy, options));
  let frames = 0;
  const depths = new Map();
  for (const r of report.stacktraces) {
    frames += r.stacktrace.length;
    depths.set(r.stacktrace.length, (depths.get(r.stacktrace.length) || 0) + 1);
  }
  return {
    samples: n,
    frames: frames / n,
    commonDepth: [...depths].sort((a, b) => b[1] - a[1])[0][0],
    stacks: pprof.value.sample.length,
    bytes: encode.value.length,
    perSample: {
      'report build (native)': report.profilerProcessingStepDuration / n,
      'pprof: toPprof': pprof.ns / n,
      'pprof: encodePprof (gzip)': encode.ns / n,
      'pprof: toPprof + encodePprof': (pprof.ns + encode.ns) / n,
      '.cpuprofile + JSON.stringify': cpu.ns / n,
      'folded text': folded.ns / n,
      'flame page': flame.ns / n,
    },
  };
}

console.log(`node ${process.version}, ${rounds} rounds, about ${wantSamples} samples at ${INTERVAL_US} us each`);
workload(300);
round(); // unmeasured: the converters reach optimised code
const runs = [];
for (let r = 0; r < rounds; r++) runs.push(round());

const m = (f) => median(runs.map(f));
console.log(
  `samples ${m((r) => r.samples)}, frames/sample ${m((r) => r.frames).toFixed(1)} (most common ${m((r) => r.commonDepth)}), ` +
    `distinct stack+label samples in pprof ${m((r) => r.stacks)}, pprof.gz ${(m((r) => r.bytes) / 1024).toFixed(1)} KiB`,
);
const base = 'report build (native)';
console.log(`${'per sample'.padEnd(30)} ${'median ns'.padStart(10)} ${'best ns'.padStart(9)}  ratio to report build (median, spread)`);
for (const key of Object.keys(runs[0].perSample)) {
  const values = runs.map((r) => r.perSample[key]);
  const ratios = runs.map((r) => r.perSample[key] / r.perSample[base]);
  console.log(
    `${key.padEnd(30)} ${m((r) => r.perSample[key]).toFixed(0).padStart(10)} ${Math.min(...values).toFixed(0).padStart(9)}  ` +
      `${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`,
  );
}
