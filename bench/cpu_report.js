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
//   node bench/cpu_report.js [seconds] [rounds] [intervalMicros] [--against=FILE]
//   node bench/cpu_report.js --instructions [--against=FILE]
//   node bench/cpu_report.js --deep[=seconds]
//
// NATIVE_EXT_BINARY=path/to/metrics.node measures another build of the add-on.
// --against=FILE also measures that build of the add-on (for instance main's,
// built in a clone) beside this one, in the same rounds, and prints the ratio
// of their costs per emitted sample. --instructions counts, under callgrind,
// the instructions per emitted sample of the report itself: time cannot
// resolve differences of a few percent on a shared machine. --deep profiles
// recursion 10,000 frames deep at the 1 us floor (interval 0) for 10 s, in a
// child with the default heap, and prints what the bounded report kept, its
// heap, the collect's time and the memory of V8's own profile.
const fs = require('fs');
const os = require('os');
const path = require('path');
const inspector = require('inspector');
const v8 = require('v8');
const vm = require('vm');
const { spawn, spawnSync } = require('child_process');
const { postSync } = require('../test/helpers/inspector_post');
const { median, spread } = require('./support/stats');

const flags = process.argv.slice(2).filter((a) => a.startsWith('--'));
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const againstFlag = flags.find((a) => a.startsWith('--against='));
const againstPath = againstFlag ? path.resolve(againstFlag.slice('--against='.length)) : null;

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

const seconds = Number(positional[0] || 1);
const rounds = Number(positional[1] || 5);
const interval = Number(positional[2] || 100);
const against = againstPath ? require(againstPath).profiling : null;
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
function ours(depth, how, ms = seconds * 1000, build = profiling) {
  const id = build.start({ name: `bench-${names++}`, samplingIntervalMicroseconds: interval });
  const ctx = {};
  workload(ms, depth, (i) => build.enterContext(ctx, TRACE, spanOf(i)),
    () => build.exitContext(ctx));
  gc();
  const t0 = nowNs();
  const report = how === 'stop' ? build.stop(id) : build.collect(id);
  const elapsed = nowNs() - t0;
  if (how === 'collect') build.stop(id);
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

// Each measurement runs from an event loop callback, so that few frames lie
// below the recursion; those few are counted once and taken off.
const tick = () => new Promise((resolve) => setImmediate(resolve));

async function main() {
  console.log(
    `node ${process.version}, ${seconds} s per profile at ${interval} us, ${rounds} rounds` +
      (peer ? '' : '; peer not installed (npm install --prefix bench)') +
      (against ? `; --against ${againstPath}` : ''),
  );
  await tick();
  const probe = ours(20, 'stop', 200);
  const around = Math.round(probe.frames / probe.samples) - 21;
  const summary = [];
  for (const target of TARGET_FRAMES) {
    const depth = Math.max(0, target - around - 1);
    const runs = { stop: [], collect: [], inspector: [], peer: [], against: [] };
    // One unmeasured round, with the conversion repeated until it runs as
    // optimised code, as it would in a long-lived agent.
    await tick();
    ours(depth, 'stop');
    if (against) ours(depth, 'stop', seconds * 1000, against);
    viaInspector(depth, 10);
    if (peer) viaPeer(depth);
    for (let round = 0; round < rounds; round++) {
      await tick();
      runs.stop.push(ours(depth, 'stop'));
      runs.collect.push(ours(depth, 'collect'));
      if (against) runs.against.push(ours(depth, 'collect', seconds * 1000, against));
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
    if (against) {
      row.against = summarise('--against: collect', runs.against, frames);
      // Per round, this build's cost per sample over the other's.
      const ratios = runs.collect.map((r, k) => r.ms / r.samples / (runs.against[k].ms / runs.against[k].samples));
      row.againstRatio = spread(ratios, 2);
    }
    summary.push(row);
  }
  console.log('per emitted sample, median (best): ours collect / inspector stop + conversion; ours collect / peer');
  for (const r of summary) {
    console.log(
      `  ${String(r.target).padStart(3)} frames: ${ratio(r.collect, r.insp)} (goal <= 0.5); ` +
        (r.peer ? `${ratio(r.collect, r.peer)} (moonshot <= 1)` : 'peer not measured') +
        (r.againstRatio ? `; this build / --against, per round: ${r.againstRatio}` : ''),
    );
  }
}

// --instructions: each build in a child under callgrind, counting inside the
// report function only, with one dump per report. Over the reports of three
// stack depths, a report's count is fitted as perRecord * samples +
// perFrame * frames, and the cost per emitted sample is given at the depths
// this build's reports had. Collections that the report's own allocation
// sets off are fitted apart: they vary from one report to the next with the
// state the heap was in. Incremental marking is off in the child: its steps
// run inside allocations, and made the same build's counts differ by a
// tenth from one run to the next.
const CHILD = `
const { profiling } = require(process.argv[1]);
const [depth, interval] = [Number(process.argv[2]), Number(process.argv[3])];
const lengths = process.argv[4].split(',').map(Number);
function busyLeaf(ms) { const end = Date.now() + ms; let n = 0; while (Date.now() < end) n++; return n; }
function recurse(d, ms) { return d === 0 ? busyLeaf(ms) : recurse(d - 1, ms) + 1; }
const ctx = {};
let k = 0;
for (const ms of lengths) {
  const id = profiling.start({ name: 'i' + k, samplingIntervalMicroseconds: interval });
  const stop = Date.now() + ms;
  for (let i = 0; Date.now() < stop; i++) {
    profiling.enterContext(ctx, '${TRACE}', (0x1000000 + k++).toString(16).padStart(16, '0'));
    recurse(depth, 2);
    profiling.exitContext(ctx);
  }
  const records = profiling.stop(id).stacktraces;
  let frames = 0;
  for (const r of records) frames += r.stacktrace.length;
  console.log(JSON.stringify({ samples: records.length, frames }));
}`;

function countedRun(binary, depth, lengths) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cpu-report-cg-'));
  const out = path.join(dir, 'cg.out');
  const args = ['--tool=callgrind', `--callgrind-out-file=${out}`, '--collect-atstart=no',
    '--fair-sched=yes', '--toggle-collect=native_ext::buildStackTraceReport*',
    '--dump-after=*buildStackTraceReport*', process.execPath, '--stack-size=4000',
    '--no-incremental-marking', '-e', CHILD,
    binary, String(depth), String(interval), lengths.join(',')];
  return new Promise((resolve) => {
    const child = spawn('valgrind', args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let stdout = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.on('close', () => {
      const reports = stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      const dumps = fs.readdirSync(dir).filter((f) => /^cg\.out\.\d+$/.test(f))
        .sort((a, b) => Number(a.split('.').pop()) - Number(b.split('.').pop()));
      dumps.forEach((f, i) => {
        const file = path.join(dir, f);
        const total = /^summary: (\d+)/m.exec(fs.readFileSync(file, 'utf8'));
        const annotated = spawnSync('callgrind_annotate',
          ['--inclusive=yes', '--threshold=100', file], { encoding: 'utf8', maxBuffer: 1 << 28 }).stdout || '';
        let gcCount = 0;
        for (const line of annotated.split('\n')) {
          if (/v8::internal::Heap::CollectGarbage\(/.test(line)) {
            gcCount = Math.max(gcCount, Number(line.trim().split(/\s+/)[0].replace(/,/g, '')));
          }
        }
        if (reports[i]) Object.assign(reports[i], { instructions: Number(total[1]) - gcCount, gc: gcCount });
      });
      fs.rmSync(dir, { recursive: true, force: true });
      resolve(reports.filter((r) => r.instructions !== undefined));
    });
  });
}

// What the children load as this build: the package, or NATIVE_EXT_BINARY.
function selfBinary() {
  return process.env.NATIVE_EXT_BINARY
    ? path.resolve(process.env.NATIVE_EXT_BINARY)
    : path.join(__dirname, '..');
}

// Least squares of y = a * samples + b * frames over the reports.
function fit(reports, y) {
  let ss = 0;
  let sf = 0;
  let ff = 0;
  let sy = 0;
  let fy = 0;
  for (const r of reports) {
    ss += r.samples * r.samples;
    sf += r.samples * r.frames;
    ff += r.frames * r.frames;
    sy += r.samples * y(r);
    fy += r.frames * y(r);
  }
  const det = ss * ff - sf * sf;
  return { perRecord: (sy * ff - fy * sf) / det, perFrame: (ss * fy - sf * sy) / det };
}

async function instructions() {
  const self = selfBinary();
  const builds = [['this build', self]];
  if (againstPath) builds.push(['--against', againstPath]);
  // Under valgrind the sampler takes about 100 samples a second.
  const lengths = [8000, 16000, 8000, 16000];
  const depths = [[10, 1], [40, 33], [160, 150]];
  console.log(`callgrind, node ${process.version}, ${interval} us, reports of ${lengths.join(', ')} ms` +
    ` at about ${depths.map((d) => d[0]).join(', ')} frames`);
  const runs = builds.map(([, binary]) => Promise.all(depths.map(([, depth]) => countedRun(binary, depth, lengths))));
  const results = await Promise.all(runs);
  let framesAt = null;
  let first = null;
  builds.forEach(([label], b) => {
    const byDepth = results[b];
    const reports = byDepth.flat();
    if (reports.length < 4) {
      console.log(`  ${label}: too few reports (is valgrind installed?)`);
      return;
    }
    const outside = fit(reports, (r) => r.instructions);
    const all = fit(reports, (r) => r.instructions + r.gc);
    // Every build is costed at the depths of the first one's reports.
    framesAt = framesAt || byDepth.map((rs) => rs.reduce((a, r) => a + r.frames, 0) / rs.reduce((a, r) => a + r.samples, 0));
    const cost = (f, x) => x.perRecord + x.perFrame * f;
    const row = framesAt.map((f) => ({ f, outside: cost(f, outside), all: cost(f, all) }));
    first = first || row;
    console.log(`  ${label}: ${outside.perRecord.toFixed(0)} per record + ${outside.perFrame.toFixed(0)} per frame` +
      ` outside collections (with them ${all.perRecord.toFixed(0)} + ${all.perFrame.toFixed(0)});` +
      ` ${reports.reduce((a, r) => a + r.samples, 0)} samples`);
    row.forEach((x, i) => {
      console.log(`    at ${x.f.toFixed(1).padStart(5)} frames: ${x.outside.toFixed(0)} per sample` +
        ` (${(x.outside / first[i].outside).toFixed(3)}), with collections ${x.all.toFixed(0)}` +
        ` (${(x.all / first[i].all).toFixed(3)})`);
    });
  });
}

const DEEP_CHILD = `
const v8 = require('v8');
const { profiling } = require(process.argv[1]);
const seconds = Number(process.argv[2]);
function leaf(end) { let n = 0; while (Date.now() < end) n++; return n; }
function recurse(d, end) { return d === 0 ? leaf(end) : recurse(d - 1, end) + 1; }
const mb = (x) => Math.round(x / 1048576);
recurse(10000, Date.now() + 200);
global.gc();
const rss0 = process.memoryUsage().rss;
const id = profiling.start({ name: 'deep', samplingIntervalMicroseconds: 0 });
const end = Date.now() + seconds * 1000;
while (Date.now() < end) recurse(10000, Math.min(end, Date.now() + 50));
const rss1 = process.memoryUsage().rss;
const heap0 = v8.getHeapStatistics();
const t0 = process.hrtime.bigint();
const report = profiling.collect(id);
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
const heap1 = v8.getHeapStatistics();
let frames = 0;
for (const r of report.stacktraces) frames += r.stacktrace.length;
profiling.stop(id);
const kept = report.stacktraces.length;
console.log(\`node \${process.version}, \${seconds} s at the 1 us floor, 10,000 frames deep, heap limit \${mb(heap0.heap_size_limit)} MB\`);
console.log(\`  collect: \${kept} records kept, \${report.omittedSamples || 0} samples omitted, \${(frames / kept).toFixed(0)} frames per record\`);
console.log(\`  heap held by the report \${mb(heap1.used_heap_size - heap0.used_heap_size)} MB, collect \${ms.toFixed(0)} ms\`);
console.log(\`  RSS growth while V8 recorded the profile: \${mb(rss1 - rss0)} MB\`);
`;

function deep() {
  const flag = flags.find((a) => a.startsWith('--deep'));
  const deepSeconds = flag.includes('=') ? flag.split('=')[1] : '10';
  const self = selfBinary();
  spawnSync(process.execPath,
    ['--expose-gc', '--stack-size=4000', '-e', DEEP_CHILD, self, deepSeconds], { stdio: 'inherit' });
}

if (flags.includes('--instructions')) instructions();
else if (flags.some((a) => a.startsWith('--deep'))) deep();
else main();
