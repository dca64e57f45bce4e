'use strict';
// collectHeapProfile against the inspector's HeapProfiler.getSamplingProfile
// (protocol round trip and JSON parsing included) on the same sampler state,
// and the cost of a collect that finds nothing new.
//
//   node bench/heap_collect.js [interval:samples ...]
//   default: 256:10000 256:100000 1024:100000
//
// At small intervals the sampler also samples the objects that either side
// builds for its result, so part of both figures is the engine's sampling.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

if (typeof globalThis.gc !== 'function') {
  const r = spawnSync(
    process.execPath,
    ['--expose-gc', '--max-old-space-size=4096', __filename, ...process.argv.slice(2)],
    { stdio: 'inherit' },
  );
  process.exit(r.status === null ? 1 : r.status);
}

const inspector = require('node:inspector');
const { postSync } = require('../test/helpers/inspector_post');
const { median } = require('./support/stats');
const { profiling } = require(path.join(__dirname, '..'));

const ROUNDS = 5;
const INSPECTOR_RUNS = 3;
const QUIET_COLLECTS = 7;
const SITES = 200;

const session = new inspector.Session();
session.connect();

// Many allocation sites reached through a few call paths, so the tree has
// some breadth and depth next to the many samples.
const sites = [];
for (let i = 0; i < SITES; i++) {
  // eslint-disable-next-line no-new-func -- each site needs a function of its own name
  const make = new Function(
    `return function site${i}(out, n) { for (let k = 0; k < n; k++) out.push({ k, s: 'x' + k }); };`,
  );
  sites.push(make());
}
const callPaths = [
  (fn, out, n) => fn(out, n),
  function pathA(fn, out, n) {
    return fn(out, n);
  },
  function pathB(fn, out, n) {
    return [0].map(() => fn(out, n));
  },
  function pathC(fn, out, n) {
    return (function inner() {
      return fn(out, n);
    })();
  },
];

const BYTES_PER_OBJECT = 60;
const PER_CALL = 64;

function allocate(interval, samples) {
  const kept = [];
  const calls = Math.ceil((samples * interval) / (PER_CALL * BYTES_PER_OBJECT));
  for (let c = 0; c < calls; c++) {
    callPaths[Math.floor(c / SITES) % callPaths.length](sites[c % SITES], kept, PER_CALL);
  }
  return kept;
}

// Each timed call runs in a frame of its own and keeps only numbers, so its
// result is garbage by the next gc() and adds no samples to the next call.
function timeCollect(out) {
  const t0 = process.hrtime.bigint();
  const profile = profiling.collectHeapProfile();
  out.ms = Number(process.hrtime.bigint() - t0) / 1e6;
  out.listed = profile.samples.length;
  out.nodes = Object.keys(profile.treeMap).length;
}

function timeInspector(out) {
  const t0 = process.hrtime.bigint();
  const { profile } = postSync(session, 'HeapProfiler.getSamplingProfile');
  out.ms = Number(process.hrtime.bigint() - t0) / 1e6;
  out.listed = profile.samples.length;
}

function measure(interval, targetSamples) {
  const ours = [];
  const theirs = [];
  const quiet = [];
  let quietListed = 0;
  let samples = 0;
  let nodes = 0;
  const out = {};
  for (let round = 0; round < ROUNDS; round++) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: interval });
    try {
      const kept = allocate(interval, targetSamples);
      const runOurs = () => {
        globalThis.gc();
        timeCollect(out);
        ours.push(out.ms);
        samples = out.listed;
        nodes = out.nodes;
      };
      const runTheirs = () => {
        for (let i = 0; i < INSPECTOR_RUNS; i++) {
          globalThis.gc();
          timeInspector(out);
          theirs.push(out.ms);
        }
      };
      // Only the first collect of a run lists every sample, so ours runs once
      // per round; the order alternates between rounds.
      if (round % 2 === 0) {
        runOurs();
        runTheirs();
      } else {
        runTheirs();
        runOurs();
      }
      for (let i = 0; i < QUIET_COLLECTS; i++) {
        globalThis.gc();
        timeCollect(out);
        quiet.push(out.ms);
        quietListed = Math.max(quietListed, out.listed);
      }
      void kept;
    } finally {
      profiling.stopMemoryProfiling();
    }
  }
  return { samples, nodes, ours: median(ours), theirs: median(theirs), quiet: median(quiet), quietListed };
}

const configs = process.argv.slice(2).map((arg) => arg.split(':').map(Number));
if (configs.length === 0) configs.push([256, 10000], [256, 100000], [1024, 100000]);

console.log(`node ${process.version}; medians of ${ROUNDS} rounds; times in ms`);
const header = ['interval', 'samples', 'nodes', 'collect', 'inspector', 'ratio', 'nothing new', 'ns/item', 'listed'];
const widths = [9, 8, 6, 9, 10, 6, 12, 8, 7];
const row = (cells) => console.log(cells.map((c, i) => String(c).padStart(widths[i])).join(' '));
row(header);
for (const [interval, target] of configs) {
  const r = measure(interval, target);
  row([
    interval,
    r.samples,
    r.nodes,
    r.ours.toFixed(2),
    r.theirs.toFixed(2),
    (r.ours / r.theirs).toFixed(2),
    r.quiet.toFixed(2),
    ((r.quiet * 1e6) / (r.samples + r.nodes)).toFixed(0),
    r.quietListed,
  ]);
}
console.log('ratio = collect / inspector; nothing new = a collect after one that listed');
console.log('everything; ns/item = its time per (sample + node); listed = most samples');
console.log('such a collect listed (engine allocations between collects).');
session.disconnect();
