'use strict';
// collectHeapProfile against @datadog/pprof's heap.profile(), both reading
// the same engine sampler in one process (so at the same interval and stack
// depth), at 10^3, 10^4 and 10^5 live samples; and a collect that finds
// nothing new.
//
//   node bench/heap_collect.js [interval:samples[:sizes] ...]
//   sizes: "few" (objects of two or three sizes; the default) or "many"
//   (arrays of 48 lengths beside them)
//   default: 1024:1000 1024:10000 1024:100000 1024:100000:many 256:100000 4096:100000
//
// The two build different things from the engine's allocation profile:
//   - ours: an object per allocation-tree node below the root, and an object
//     per sample that the previous collect did not list (all of them here);
//   - the peer: a tree of node objects, each with its samples summed per size
//     (heap.v8Profile(), native), then a pprof Profile object built from that
//     tree in JavaScript (not encoded).
// The engine's sampler also samples what either side allocates for its
// result, and at small intervals that is a large part of both figures.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

if (typeof globalThis.gc !== 'function') {
  const r = spawnSync(
    process.execPath,
    ['--expose-gc', '--max-old-space-size=8192', __filename, ...process.argv.slice(2)],
    { stdio: 'inherit' },
  );
  process.exit(r.status === null ? 1 : r.status);
}

const { median, spread } = require('./support/stats');
const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(path.resolve(process.env.NATIVE_EXT_BINARY))
  : require('..');
let peer = null;
try {
  peer = require(path.join(__dirname, 'node_modules', '@datadog', 'pprof')).heap;
} catch {
  console.log('@datadog/pprof is not installed (cd bench && npm ci): ours only');
}

const ROUNDS = Number(process.env.ROUNDS || 7);
const PEER_RUNS = 3;
const QUIET_COLLECTS = 5;
const SITES = 200;
const STACK_DEPTH = 64;
const PER_CALL = 64;

// Many allocation sites reached through a few call paths, so the tree has
// some breadth and depth next to the many samples.
const sites = [];
for (let i = 0; i < SITES; i++) {
  // eslint-disable-next-line no-new-func -- each site a function of its own name, as a profiled app has
  const make = new Function(
    `return function site${i}(out, n, many) {
      for (let k = 0; k < n; k++) {
        out.push({ k, s: 'x' + k });
        if (many) out.push(new Array(1 + ((k * 7 + ${i}) % 48)).fill(k));
      }
    };`,
  );
  sites.push(make());
}
const callPaths = [
  (fn, out, n, many) => fn(out, n, many),
  function pathA(fn, out, n, many) {
    return fn(out, n, many);
  },
  function pathB(fn, out, n, many) {
    return [0].map(() => fn(out, n, many));
  },
  function pathC(fn, out, n, many) {
    return (function inner() {
      return fn(out, n, many);
    })();
  },
];

// Live bytes per site call: a first guess, which the two untimed rounds that
// start each row correct from the samples they held.
const bytesPerCall = { few: PER_CALL * 70, many: PER_CALL * 300 };

function allocate(interval, target, sizes) {
  const kept = [];
  const calls = Math.ceil((target * interval) / bytesPerCall[sizes]);
  const many = sizes === 'many';
  for (let c = 0; c < calls; c++) {
    callPaths[Math.floor(c / SITES) % callPaths.length](sites[c % SITES], kept, PER_CALL, many);
  }
  return { kept, calls };
}

function clockMs() {
  return Number(process.hrtime.bigint()) / 1e6;
}

// A full collection, then a pause for the engine's helper threads to finish
// sweeping, so that no timed call pays for earlier garbage.
const pause = new Int32Array(new SharedArrayBuffer(4));
function settle() {
  globalThis.gc();
  Atomics.wait(pause, 0, 0, 50);
}

// Each timed call runs in a frame of its own and keeps only numbers, so its
// result is garbage by the next settle() and adds no samples to the next call.
function timeCollect() {
  const t0 = clockMs();
  const profile = profiling.collectHeapProfile();
  const ms = clockMs() - t0;
  return {
    ms,
    engineMs: profile.profilerCollectDuration / 1e6,
    listed: profile.samples.length,
    nodes: Object.keys(profile.treeMap).length,
  };
}

function timePeer() {
  const t0 = clockMs();
  const profile = peer.profile();
  return { ms: clockMs() - t0, samples: profile.sample.length };
}

function timePeerTree() {
  const t0 = clockMs();
  peer.v8Profile();
  return clockMs() - t0;
}

// One round: a fresh sampling run filled to about target live samples; ours
// once (only the first collect of a run lists every sample) and the peer
// around it, in alternating order; then the collects that find nothing new.
function round(interval, target, sizes, index, r, calibrate = false) {
  profiling.startMemoryProfiling({ sampleIntervalBytes: interval, maxStackDepth: STACK_DEPTH });
  // The engine has one sampler: the peer's start finds ours running, and its
  // profile reads the same one.
  if (peer) peer.start(interval, STACK_DEPTH);
  try {
    const { kept, calls } = allocate(interval, target, sizes);
    let ours;
    const peerMs = [];
    const runOurs = () => {
      settle();
      ours = timeCollect();
    };
    const runPeer = () => {
      for (let i = 0; peer && i < PEER_RUNS; i++) {
        settle();
        const p = timePeer();
        peerMs.push(p.ms);
        r.peerSamples.push(p.samples);
        settle();
        r.peerTree.push(timePeerTree());
      }
    };
    if (index % 2 === 0) {
      runOurs();
      runPeer();
    } else {
      runPeer();
      runOurs();
    }
    const quiet = [];
    for (let i = 0; i < QUIET_COLLECTS; i++) {
      settle();
      const q = timeCollect();
      quiet.push(q.ms);
      r.quietListed = Math.max(r.quietListed, q.listed);
    }
    r.ours.push(ours.ms);
    r.engine.push(ours.engineMs);
    r.samples.push(ours.listed);
    r.nodes.push(ours.nodes);
    r.quiet.push(median(quiet));
    if (peer) {
      r.peer.push(median(peerMs));
      r.ratio.push(ours.ms / median(peerMs));
      r.quietRatio.push(median(quiet) / median(peerMs));
    }
    if (calibrate && ours.listed > 0) bytesPerCall[sizes] = (interval * ours.listed) / calls;
    void kept;
  } finally {
    profiling.stopMemoryProfiling();
    if (peer) peer.stop();
  }
}

function newRecord() {
  return {
    ours: [],
    engine: [],
    samples: [],
    nodes: [],
    quiet: [],
    quietListed: 0,
    peer: [],
    peerTree: [],
    peerSamples: [],
    ratio: [],
    quietRatio: [],
  };
}

function measure(interval, target, sizes) {
  for (let i = 0; i < 2; i++) round(interval, target, sizes, i, newRecord(), true);
  const r = newRecord();
  for (let i = 0; i < ROUNDS; i++) round(interval, target, sizes, i, r);
  return r;
}

const configs = process.argv.slice(2).map((arg) => {
  const [interval, samples, sizes = 'few'] = arg.split(':');
  return [Number(interval), Number(samples), sizes];
});
if (configs.length === 0) {
  configs.push(
    [1024, 1000, 'few'],
    [1024, 10000, 'few'],
    [1024, 100000, 'few'],
    [1024, 100000, 'many'],
    [256, 100000, 'few'],
    [4096, 100000, 'few'],
  );
}

console.log(
  `node ${process.version}; ${ROUNDS} rounds; ms as median [min-max] over rounds;` +
    ' ratio = ours / peer, per round',
);
const header = [
  'interval',
  'sizes',
  'samples',
  'nodes',
  'ours (engine)',
  'peer (its tree)',
  'peer samples',
  'ratio',
  'nothing new',
  'ratio',
  'new',
];
const widths = [8, 5, 7, 5, 30, 30, 12, 17, 22, 17, 4];
const row = (cells) => console.log(cells.map((c, i) => String(c).padStart(widths[i])).join(' '));
row(header);
for (const [interval, target, sizes] of configs) {
  const r = measure(interval, target, sizes);
  row([
    interval,
    sizes,
    median(r.samples),
    median(r.nodes),
    `${spread(r.ours, 1)} (${median(r.engine).toFixed(1)})`,
    peer ? `${spread(r.peer, 1)} (${median(r.peerTree).toFixed(1)})` : 'n/a',
    peer ? median(r.peerSamples) : 'n/a',
    peer ? spread(r.ratio, 2) : 'n/a',
    spread(r.quiet, 1),
    peer ? spread(r.quietRatio, 2) : 'n/a',
    r.quietListed,
  ]);
}
console.log('samples = what the first collect of a run listed: all the engine held;');
console.log('(engine) = its GetAllocationProfile, which both sides call; peer samples =');
console.log('the pprof samples the peer built (one per node and size); nothing new = a');
console.log('collect after one that listed everything; new = the most such a collect');
console.log('listed (engine allocations between collects).');
