'use strict';
// Exact instruction counts of the GC and event loop samplers, ours beside
// @datadog/native-metrics (install with `npm install --prefix bench`), from
// callgrind. Timing cannot resolve these costs on a shared machine, and
// perf stat cannot separate them from the collections' own work (nor count
// at all where the machine has no hardware counters).
//
// Two views, each the difference between a child that does the work once
// and one that does it twice (forced collections, then a chain of empty
// setImmediate turns), so that one-time costs (lazy symbol binding, first
// allocations of a histogram) cancel and the peer's periodic digest work is
// spread over the samples it serves:
// - what each sampler adds per empty turn and per collection, dispatch
//   included: the inclusive instructions per call of libuv's prepare and
//   check phases (less Node's own immediate callback, which runs the chain's
//   JavaScript) and of V8's GC prologue and epilogue dispatch, with the
//   sampler installed, less the same with none; each condition runs in
//   processes of its own, as the samplers cannot be removed once installed;
// - each callback's own inclusive instructions, with both samplers installed
//   in one process, so that they see the same collections and turns.
// Under valgrind the clock is a system call rather than a vDSO read, so each
// clock read counts some 75 user instructions fewer than natively (see the
// uv_hrtime figure of bench/context_pair.js); both samplers read it once in
// each callback.
//   node bench/callback_instructions.js [rounds=2] [turns=20000]   (turns of the single child)
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { median, spread } = require('./support/stats');

const root = path.join(__dirname, '..');

let peerAvailable = true;
try {
  require.resolve('@datadog/native-metrics');
} catch {
  peerAvailable = false;
}
const CONDITIONS = ['none', 'ours', ...(peerAvailable ? ['native-metrics', 'both'] : [])];

const CALLBACKS = [
  ['GC prologue', 'ours', 'native_ext::(anonymous namespace)::onGcPrologue('],
  ['GC prologue', 'native-metrics', 'datadog::before_gc('],
  ['GC epilogue', 'ours', 'native_ext::(anonymous namespace)::onGcEpilogue('],
  ['GC epilogue', 'native-metrics', 'datadog::after_gc('],
  ['loop prepare', 'ours', 'native_ext::(anonymous namespace)::onLoopPrepare('],
  ['loop prepare', 'native-metrics', 'datadog::EventLoop::prepare_cb('],
  ['loop check', 'ours', 'native_ext::(anonymous namespace)::onLoopCheck('],
  ['loop check', 'native-metrics', 'datadog::EventLoop::check_cb('],
];

// The engine's and the loop's own functions that every sampler's callbacks
// run inside of.
const DISPATCH = {
  prepare: 'uv__run_prepare',
  check: 'uv__run_check',
  immediates: 'node::Environment::CheckImmediate(',
  gcPrologue: 'v8::internal::Heap::CallGCPrologueCallbacks(',
  gcEpilogue: 'v8::internal::Heap::CallGCEpilogueCallbacks(',
};
// The peer files each turn into a t-digest, which compacts its buffer every
// few thousand samples.
const PEER_DIGEST = 'tdigest::TDigest::process(';

function child(condition, turns, times) {
  if (condition === 'ours' || condition === 'both') require(root).metrics.start();
  if (condition === 'native-metrics' || condition === 'both') {
    require('@datadog/native-metrics').start();
  }
  // Scavenges on their own, forced ones, and full collections beside a live heap.
  const ring = new Array(256).fill(null);
  const retained = [];
  for (let k = 0; k < times; k++) {
    for (let i = 0; i < 300000; i++) ring[i & 255] = { i, text: `t${i}` };
    for (let i = 0; i < 50; i++) global.gc({ type: 'minor' });
    retained.push(Array.from({ length: 10000 }, (_, i) => new Array(120).fill(i)));
    for (let i = 0; i < 5; i++) global.gc();
  }
  // Empty loop turns.
  let left = turns * times;
  const next = () => (--left > 0 ? setImmediate(next) : retained.length);
  setImmediate(next);
}

// Inclusive instructions and calls per function, from callgrind's output.
function readCallgrind(file) {
  const names = new Map();
  const totals = new Map();
  let pendingCalls = 0;
  let pendingTarget = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    let m = /^(c?fn)=\((\d+)\)(?: (.*))?$/.exec(line);
    if (m) {
      if (m[3] !== undefined) names.set(m[2], m[3]);
      if (m[1] === 'cfn') pendingTarget = names.get(m[2]);
      continue;
    }
    m = /^calls=(\d+)/.exec(line);
    if (m) {
      pendingCalls = Number(m[1]);
      continue;
    }
    if (pendingCalls && /^([+-]?\d+|\*)\s/.test(line)) {
      // The cost line after calls= is the callee's inclusive cost.
      const cost = Number(line.trim().split(/\s+/)[1]);
      const t = totals.get(pendingTarget) || { calls: 0, instructions: 0 };
      t.calls += pendingCalls;
      t.instructions += cost;
      totals.set(pendingTarget, t);
      pendingCalls = 0;
    }
  }
  return totals;
}

// Calls and inclusive instructions of each function named by prefix, in one
// callgrind run of the child.
function callgrindChild(condition, turns, times) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'callbacks-'));
  const out = path.join(dir, 'callgrind.out');
  try {
    const result = spawnSync(
      'valgrind',
      ['--tool=callgrind', `--callgrind-out-file=${out}`, process.execPath, '--expose-gc',
        __filename, '--child', condition, String(turns), String(times)],
      { encoding: 'utf8' },
    );
    if (result.status !== 0) {
      process.stderr.write(result.stderr);
      throw new Error(`callgrind run of ${condition} failed`);
    }
    const totals = [...readCallgrind(out)];
    return (prefix) => {
      const entry = totals.find(([name]) => name.startsWith(prefix));
      return entry ? entry[1] : { calls: 0, instructions: 0 };
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The twice-as-long child less the single one, per function: the calls and
// instructions that the extra work added.
function measure(condition, turns) {
  const once = callgrindChild(condition, turns, 1);
  const twice = callgrindChild(condition, turns, 2);
  return (prefix) => {
    const a = once(prefix);
    const b = twice(prefix);
    return { calls: b.calls - a.calls, instructions: b.instructions - a.instructions };
  };
}

function perCall(entry) {
  return entry.calls > 0 ? entry.instructions / entry.calls : NaN;
}

// Instructions per empty turn and per collection that the sampling machinery
// costs in one child, dispatch included, the chain's JavaScript left out.
function dispatchCosts(find) {
  const prepare = find(DISPATCH.prepare);
  const check = find(DISPATCH.check);
  const immediates = find(DISPATCH.immediates);
  const turns = prepare.calls;
  const turn = (prepare.instructions + check.instructions - immediates.instructions) / turns;
  const collection = perCall(find(DISPATCH.gcPrologue)) + perCall(find(DISPATCH.gcEpilogue));
  const digest = find(PEER_DIGEST);
  return {
    turn,
    collection,
    turns,
    collections: find(DISPATCH.gcEpilogue).calls,
    digestPerTurn: digest.instructions / turns,
    digestRuns: digest.calls,
  };
}

function main() {
  const rounds = Number(process.argv[2]) || 2;
  const turns = Number(process.argv[3]) || 20000;
  if (spawnSync('valgrind', ['--version']).status !== 0) {
    console.log('valgrind is not available here: skipped');
    return;
  }
  const costs = Object.fromEntries(CONDITIONS.map((c) => [c, []]));
  const callbacks = new Map();
  for (let round = 0; round < rounds; round++) {
    for (const condition of CONDITIONS) {
      const find = measure(condition, turns);
      costs[condition].push(dispatchCosts(find));
      if (condition !== (peerAvailable ? 'both' : 'ours')) continue;
      for (const [what, who, prefix] of CALLBACKS) {
        const entry = find(prefix);
        if (!entry) continue;
        const key = `${what}/${who}`;
        if (!callbacks.has(key)) callbacks.set(key, { what, who, calls: entry.calls, perCall: [] });
        callbacks.get(key).perCall.push(perCall(entry));
      }
    }
  }
  const first = costs.none[0];
  console.log(
    `callgrind, Node ${process.version}: the ${first.turns} empty turns and ${first.collections} ` +
      `collections that a second pass adds to a child, ${rounds} rounds; median [min-max] over rounds`,
  );
  console.log('\nadded by the sampler, dispatch included (child with it less child with none):');
  console.log('sampler          instructions per empty turn   per collection');
  const extra = (condition, key) =>
    costs[condition].map((c, i) => c[key] - costs.none[i][key]);
  for (const condition of CONDITIONS.slice(1)) {
    console.log(
      `${condition.padEnd(15)}  ${spread(extra(condition, 'turn')).padStart(27)}` +
        `   ${spread(extra(condition, 'collection')).padStart(14)}`,
    );
  }
  if (peerAvailable) {
    const peer = costs['native-metrics'];
    const compacted = extra('native-metrics', 'turn').map((x, i) => x - peer[i].digestPerTurn);
    console.log(
      `native-metrics without its digest's compaction: ${spread(compacted)} per turn ` +
        `(it compacted ${spread(peer.map((c) => c.digestRuns))} times in those turns)`,
    );
    const ratio = (key) => median(extra('ours', key)) / median(extra('native-metrics', key));
    console.log(
      `ours / native-metrics: ${ratio('turn').toFixed(2)} per turn, ` +
        `${ratio('collection').toFixed(2)} per collection`,
    );
  }
  console.log(
    `\neach callback's own instructions (inclusive), ${peerAvailable ? 'both samplers in one process' : 'ours only'}:`,
  );
  console.log('callback       sampler         calls  instructions per call');
  for (const { what, who, calls, perCall: values } of callbacks.values()) {
    console.log(`${what.padEnd(13)}  ${who.padEnd(14)}  ${String(calls).padStart(5)}  ${spread(values).padStart(21)}`);
  }
  const sum = (a, b) => {
    const x = callbacks.get(a);
    const y = callbacks.get(b);
    return x && y ? median(x.perCall) + median(y.perCall) : NaN;
  };
  for (const [label, a, b] of [
    ['per collection (prologue + epilogue)', 'GC prologue', 'GC epilogue'],
    ['per loop turn (prepare + check)', 'loop prepare', 'loop check'],
  ]) {
    const ours = sum(`${a}/ours`, `${b}/ours`);
    const peer = sum(`${a}/native-metrics`, `${b}/native-metrics`);
    console.log(
      `${label}: ours ${ours.toFixed(0)}` +
        (peerAvailable ? `, native-metrics ${peer.toFixed(0)}, ratio ${(ours / peer).toFixed(2)}` : ''),
    );
  }
}

if (process.argv[2] === '--child') child(process.argv[3], Number(process.argv[4]), Number(process.argv[5]));
else main();
