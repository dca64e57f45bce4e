'use strict';
// Cost per emitted sample and per emitted frame of turning a finished CPU
// profile into records, at stacks of about 10, 40 and 160 frames:
//   - ours: profiling.collect (and stop) of a 1 s run, with a context entered
//     and exited around every 2 ms task;
//   - inspector: node's Profiler.stop plus the JavaScript an inspector user
//     needs to get the same records out of its node tree;
//   - peer: @datadog/pprof's wall profiler with withContexts: true and labels
//     set per task, stopped and encoded (bench/node_modules; skipped when
//     missing: npm install --prefix bench).
// All three profile the same workload in the same process, rounds
// interleaved; figures are medians of the rounds with the best beside them.
//
//   node bench/cpu_report.js [seconds] [rounds] [intervalMicros]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on.
const path = require('path');
const inspector = require('inspector');
const v8 = require('v8');
const vm = require('vm');
const { postSync } = require('../test/helpers/inspector_post');
const { median } = require('./support/stats');

// A full collection before each timed step, so that no step pays for the
// garbage of the one before.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(path.resolve(process.env.NATIVE_EXT_BINARY))
  : require('..');
let peer = null;
try {
  peer = require(path.join(__dirname, 'node_modules', '@datadog', 'pprof'));
} catch {
  peer = null;
}

const seconds = Number(process.argv[2] || 1);
const rounds = Number(process.argv[3] || 5);
const interval = Number(process.argv[4] || 100);
const TARGET_FRAMES = [10, 40, 160];
const TRACE = '0af7651916cd43dd8448eb211c80319c';

function busyLeaf(ms) {
  const end = Date.now() + ms;
  let spins = 0;
  while (Date.now() < end) spins++;
  return spins;
}

function recurse(depth, ms) {
  return depth === 0 ? busyLeaf(ms) : recurse(depth - 1, ms) + 1;
}

// Tasks of 2 ms, each in its own span: begin(i) and end() bracket each one.
function workload(ms, depth, begin, end) {
  const stop = Date.now() + ms;
  for (let i = 0; Date.now() < stop; i++) {
    begin(i);
    recurse(depth, 2);
    end();
  }
}

const nowNs = () => process.hrtime.bigint();
const msOf = (ns) => Number(ns) / 1e6;
const spanOf = (i) => (0x1000000 + i).toString(16).padStart(16, '0');

function countFrames(records) {
  let frames = 0;
  for (const r of records) frames += r.stacktrace.length;
  return frames;
}

let names = 0;
function ours(depth, how, ms = seconds * 1000) {
  const id = profiling.start({ name: `bench-${names++}`, samplingIntervalMicroseconds: interval });
  const ctx = {};
  workload(ms, depth, (i) => profiling.enterContext(ctx, TRACE, spanOf(i)),
    () => profiling.exitContext(ctx));
  gc();
  const t0 = nowNs();
  const report = how === 'stop' ? profiling.stop(id) : profiling.collect(id);
  const elapsed = nowNs() - t0;
  if (how === 'collect') profiling.stop(id);
  const records = report.stacktraces;
  return { ms: msOf(elapsed), samples: records.length, frames: countFrames(records) };
}

// What an inspector user writes to get [url, functionName, line, column]
// from the sampled node up to (not including) the root, with timestamps,
// in the same form as our report: wall-clock nanoseconds as decimal text,
// 1-based positions, "unknown" and "anonymous" for empty names, and fresh
// arrays per sample. The wall-clock origin is taken once per profile.
function convertInspectorProfile(profile, wallMinusMonoNs) {
  const parentOf = new Map();
  const frameOf = new Map();
  for (const node of profile.nodes) {
    const cf = node.callFrame;
    const url = cf.url || 'unknown';
    const name = cf.functionName || 'anonymous';
    frameOf.set(node.id, [url, name, cf.lineNumber + 1, cf.columnNumber + 1]);
    if (node.children) for (const child of node.children) parentOf.set(child, node.id);
  }
  const records = new Array(profile.samples.length);
  let t = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    t += profile.timeDeltas[i];
    const timestamp = String(BigInt(t) * 1000n + wallMinusMonoNs);
    const stacktrace = [];
    let id = profile.samples[i];
    for (;;) {
      const parent = parentOf.get(id);
      if (stacktrace.length > 0 && parent === undefined) break;  // the root
      const f = frameOf.get(id);
      stacktrace.push([f[0], f[1], f[2], f[3]]);
      if (parent === undefined) break;
      id = parent;
    }
    records[i] = { timestamp, stacktrace };
  }
  return records;
}

function viaInspector(depth, warmConversions = 0) {
  const session = new inspector.Session();
  session.connect();
  postSync(session, 'Profiler.enable');
  postSync(session, 'Profiler.setSamplingInterval', { interval });
  postSync(session, 'Profiler.start');
  workload(seconds * 1000, depth, () => {}, () => {});
  gc();
  const t0 = nowNs();
  const { profile } = postSync(session, 'Profiler.stop');
  // The profile's clock is the monotonic one, in microseconds.
  const wallMinusMonoNs = BigInt(Date.now()) * 1000000n - process.hrtime.bigint();
  const records = convertInspectorProfile(profile, wallMinusMonoNs);
  const t2 = nowNs();
  for (let i = 0; i < warmConversions; i++) convertInspectorProfile(profile, wallMinusMonoNs);
  postSync(session, 'Profiler.disable');
  session.disconnect();
  return { ms: msOf(t2 - t0), samples: records.length, frames: countFrames(records) };
}

// The peer aggregates samples by stack and labels; its sample count is the
// sum of the hit counts, and its frames per sample are taken as ours.
function viaPeer(depth) {
  peer.time.start({ intervalMicros: interval, withContexts: true });
  workload(seconds * 1000, depth, (i) => peer.time.setContext({ span: spanOf(i), trace: TRACE }),
    () => peer.time.setContext({}));
  gc();
  const t0 = nowNs();
  const profile = peer.time.stop();
  const encoded = peer.encodeSync(profile);
  const elapsed = nowNs() - t0;
  let samples = 0;
  for (const s of profile.sample) samples += Number(s.value[0]);
  return { ms: msOf(elapsed), samples, bytes: encoded.length };
}

const us = (ms, n) => (n > 0 ? (ms * 1000) / n : NaN);
const fmt = (x, digits = 2) => x.toFixed(digits).padStart(7);

// Other load on the machine only ever adds time, so the best round is the
// steadier figure; the median shows the usual one.
function summarise(label, runs, framesPerSample) {
  const perSample = runs.map((r) => us(r.ms, r.samples));
  const perFrame = perSample.map((x) => (x * 1000) / framesPerSample);
  console.log(
    `  ${label.padEnd(28)} ${fmt(median(runs.map((r) => r.ms)))} ms ` +
      `${String(median(runs.map((r) => r.samples))).padStart(6)} samples | ` +
      `us/sample ${fmt(median(perSample), 3)} best ${fmt(Math.min(...perSample), 3)} | ` +
      `ns/frame ${fmt(median(perFrame), 1)} best ${fmt(Math.min(...perFrame), 1)}`,
  );
  return { median: median(perSample), best: Math.min(...perSample) };
}

const ratio = (a, b) => `${(a.median / b.median).toFixed(2)} (best ${(a.best / b.best).toFixed(2)})`;

console.log(
  `node ${process.version}, ${seconds} s per profile at ${interval} us, ${rounds} rounds` +
    (peer ? '' : '; peer not installed (npm install --prefix bench)'),
);
// Each measurement runs from an event loop callback, so that few frames lie
// below the recursion; those few are counted once and taken off.
const tick = () => new Promise((resolve) => setImmediate(resolve));

async function main() {
  await tick();
  const probe = ours(20, 'stop', 200);
  const around = Math.round(probe.frames / probe.samples) - 21;
  const summary = [];
  for (const target of TARGET_FRAMES) {
    const depth = Math.max(0, target - around - 1);
    const runs = { stop: [], collect: [], inspector: [], peer: [] };
    // One unmeasured round, with the conversion repeated until it runs as
    // optimised code, as it would in a long-lived agent.
    await tick();
    ours(depth, 'stop');
    viaInspector(depth, 10);
    if (peer) viaPeer(depth);
    for (let round = 0; round < rounds; round++) {
      await tick();
      runs.stop.push(ours(depth, 'stop'));
      runs.collect.push(ours(depth, 'collect'));
      runs.inspector.push(viaInspector(depth));
      if (peer) runs.peer.push(viaPeer(depth));
    }
    const frames = median(runs.collect.map((r) => r.frames / r.samples));
    console.log(`about ${target} frames (measured ${frames.toFixed(1)} per sample)`);
    const row = { target };
    row.stop = summarise('ours: stop', runs.stop, frames);
    row.collect = summarise('ours: collect', runs.collect, frames);
    row.insp = summarise('inspector: stop + conversion', runs.inspector, frames);
    if (peer) row.peer = summarise('peer: stop + encode', runs.peer, frames);
    summary.push(row);
  }
  console.log('per emitted sample, median (best): ours collect / inspector stop + conversion; ours collect / peer');
  for (const r of summary) {
    console.log(
      `  ${String(r.target).padStart(3)} frames: ${ratio(r.collect, r.insp)} (goal <= 0.5); ` +
        (r.peer ? `${ratio(r.collect, r.peer)} (moonshot <= 1)` : 'peer not measured'),
    );
  }
}

main();
