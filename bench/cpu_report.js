'use strict';
// Cost of turning a finished CPU profile into per-sample frame arrays: our
// stop and collect against node's inspector (Profiler.stop) plus the
// JavaScript an inspector user needs to get the same records out of its node
// tree. A 30-frame recursion with a busy leaf is profiled for about a second
// at 1 ms and at 100 us. Figures are per emitted sample and per emitted
// frame, as the median and the best of the rounds.
//
//   node bench/cpu_report.js [seconds] [rounds]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on
// (for comparisons between builds); by default the package entry is loaded.
const path = require('path');
const inspector = require('inspector');
const v8 = require('v8');
const vm = require('vm');
const { postSync } = require('../test/helpers/inspector_post');

// A full collection before each timed step, so that no step pays for the
// garbage of the one before.
v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const { profiling } = process.env.NATIVE_EXT_BINARY
  ? require(path.resolve(process.env.NATIVE_EXT_BINARY))
  : require('..');

const seconds = Number(process.argv[2] || 1);
const rounds = Number(process.argv[3] || 5);
const DEPTH = 30;

function busyLeaf(ms) {
  const end = Date.now() + ms;
  let spins = 0;
  while (Date.now() < end) spins++;
  return spins;
}

function recurse(depth, ms) {
  return depth === 0 ? busyLeaf(ms) : recurse(depth - 1, ms) + 1;
}

// Nearly every sample sits at the bottom of a 30-call descent.
function workload(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) recurse(DEPTH, 2);
}

const nowNs = () => process.hrtime.bigint();
const msOf = (ns) => Number(ns) / 1e6;

function countFrames(records) {
  let frames = 0;
  for (const r of records) frames += r.stacktrace.length;
  return frames;
}

function ours(interval, how) {
  const name = `bench-${how}-${interval}`;
  const id = profiling.start({ name, samplingIntervalMicroseconds: interval });
  workload(seconds * 1000);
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


function viaInspector(interval, warmConversions = 0) {
  const session = new inspector.Session();
  session.connect();
  postSync(session, 'Profiler.enable');
  postSync(session, 'Profiler.setSamplingInterval', { interval });
  postSync(session, 'Profiler.start');
  workload(seconds * 1000);
  gc();
  const t0 = nowNs();
  const { profile } = postSync(session, 'Profiler.stop');
  const t1 = nowNs();
  // The profile's clock is the monotonic one, in microseconds.
  const wallMinusMonoNs = BigInt(Date.now()) * 1000000n - process.hrtime.bigint();
  const records = convertInspectorProfile(profile, wallMinusMonoNs);
  const t2 = nowNs();
  for (let i = 0; i < warmConversions; i++) convertInspectorProfile(profile, wallMinusMonoNs);
  postSync(session, 'Profiler.disable');
  session.disconnect();
  return {
    stopMs: msOf(t1 - t0),
    convertMs: msOf(t2 - t1),
    ms: msOf(t2 - t0),
    samples: records.length,
    frames: countFrames(records),
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const us = (ms, n) => (n > 0 ? (ms * 1000) / n : NaN);
const fmt = (x, digits = 2) => x.toFixed(digits).padStart(7);

// Other load on the machine only ever adds time, so the best round is the
// steadier figure; the median shows the usual one.
function summarise(label, runs) {
  const perSample = runs.map((r) => us(r.ms, r.samples));
  const perFrame = runs.map((r) => us(r.ms, r.frames) * 1000);
  console.log(
    `  ${label.padEnd(29)} ${fmt(median(runs.map((r) => r.ms)))} ms ` +
      `${String(median(runs.map((r) => r.samples))).padStart(6)} samples ` +
      `${fmt(median(runs.map((r) => r.frames / r.samples)), 1)} frames/sample | ` +
      `us/sample ${fmt(median(perSample), 3)} best ${fmt(Math.min(...perSample), 3)} | ` +
      `ns/frame ${fmt(median(perFrame), 1)} best ${fmt(Math.min(...perFrame), 1)}`,
  );
  return { median: median(perSample), best: Math.min(...perSample) };
}

const ratio = (a, b) => `${(a.median / b.median).toFixed(2)} (best ${(a.best / b.best).toFixed(2)})`;

console.log(
  `node ${process.version}, ${seconds} s per profile, ${rounds} rounds, recursion depth ${DEPTH}`,
);
workload(200);  // warm up the workload before anything is measured
for (const interval of [1000, 100]) {
  const stops = [];
  const collects = [];
  const inspectors = [];
  // One unmeasured round, with the conversion repeated until it runs as
  // optimised code, as it would in a long-lived agent.
  ours(interval, 'stop');
  viaInspector(interval, 10);
  for (let round = 0; round < rounds; round++) {
    stops.push(ours(interval, 'stop'));
    collects.push(ours(interval, 'collect'));
    inspectors.push(viaInspector(interval));
  }
  console.log(`sampling interval ${interval} us`);
  const stopPer = summarise('ours: stop', stops);
  const collectPer = summarise('ours: collect', collects);
  summarise('inspector: Profiler.stop', inspectors.map((r) => ({ ...r, ms: r.stopMs })));
  summarise('inspector: conversion in JS', inspectors.map((r) => ({ ...r, ms: r.convertMs })));
  const inspectorPer = summarise('inspector: stop + conversion', inspectors);
  console.log(
    `  ours / (inspector stop + conversion), per sample: ` +
      `stop ${ratio(stopPer, inspectorPer)}, collect ${ratio(collectPer, inspectorPer)}; goal <= 0.5`,
  );
}
