'use strict';
// Cost of the format converters, in four parts (all by default, or name them):
//
// converters  Per sample, beside the native report build they read. Each
//             round profiles a 40-frame workload at 100 us until about
//             `samples` samples are in (half of the work inside spans of 8
//             traces), takes the report with collect (its
//             profilerProcessingStepDuration is the report's own build time),
//             then converts it: pprof (build, gzip encode), .cpuprofile (build
//             and JSON text), folded text, and the flame page.
// peer        toPprof + encodePprof against @datadog/pprof's own encode
//             (encodeSync, gzip included) of the profile its serializer makes
//             from samples of the same workload (one sample per context, as
//             its wall profiler with contexts gives, and the rest merged per
//             stack), per sample of the report; and the same with the
//             peer's timeline, which stamps every sample (a label each) and so
//             keeps every sample apart. Each side converts a report of its
//             own, made just before; the order rotates per round. Goal: at
//             most 1.0 against the first.
// sourcemaps  A workload of 400 functions compiled from TypeScript with a
//             map: what sourceMaps adds to a conversion (the call tree mapped
//             to the sources) with a new mapper, which reads and parses the
//             map, and with a mapper kept from the rounds before; per frame
//             of the report, per node of the tree and per distinct frame.
// page        The flame page of 10^4 traces and 10^5 samples: build time,
//             size, and Chromium's first render at 1400x900 (navigation to
//             the page's ready mark, and its first contentful paint).
//
// Figures are medians of the rounds with [min-max] beside them; ratios are
// taken per round, then summarised the same way.
//
//   node bench/formats.js [rounds] [samples] [part...]
//   LOOPSCOPE_FORMATS_BEFORE=/path/to/formats  measures another copy of
//   formats/ beside this one (for before-and-after figures in one run).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const crypto = require('node:crypto');
const { profiling } = require('..');
const formats = require('../formats');
const { median, spread } = require('./support/stats');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const args = process.argv.slice(2);
const numbers = args.filter((a) => /^\d+$/.test(a)).map(Number);
const parts = args.filter((a) => !/^\d+$/.test(a));
const want = (part) => parts.length === 0 || parts.includes(part);
const rounds = numbers[0] || 9;
const wantSamples = numbers[1] || 10000;
const INTERVAL_US = 100;
// With the frames of the module and the round above it, 40 frames a sample.
const DEPTH = 28;

const before = process.env.LOOPSCOPE_FORMATS_BEFORE ? require(path.resolve(process.env.LOOPSCOPE_FORMATS_BEFORE)) : null;
let peer = null;
try {
  const dir = path.join(__dirname, 'node_modules', '@datadog', 'pprof', 'out', 'src');
  peer = { ...require(path.join(dir, 'profile-serializer')), ...require(path.join(dir, 'profile-encoder')) };
} catch {
  peer = null;
}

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

function workload(ms, work = { down }) {
  const end = Date.now() + ms;
  for (let k = 0; Date.now() < end; k++) {
    const ctx = {};
    const span = k % 2 === 0 ? traces[(k >> 1) % traces.length] : null;
    if (span) profiling.enterContext(ctx, span[0], span[1]);
    work.down(DEPTH, k % 64, 1);
    if (span) profiling.exitContext(ctx);
  }
}

const nowNs = () => process.hrtime.bigint();

// The report's strings are fresh: no hash computed yet. A converter that
// runs on a report another one read already would find them hashed, so
// each converter after the first gets a copy with fresh strings of its own.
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
// add one-frame "(garbage collector)" samples. On a loaded machine the
// sampler gets fewer samples than the interval promises, so each round runs
// as long as the last one needed per sample.
let msPerSample = INTERVAL_US / 1000;
function profiledReport(work) {
  const wallMs = Math.ceil(wantSamples * msPerSample);
  gc();
  const id = profiling.start({ name: 'bench-formats', samplingIntervalMicroseconds: INTERVAL_US });
  workload(wallMs, work);
  const report = profiling.collect(id);
  profiling.stop(id);
  msPerSample = Math.min(1, wallMs / Math.max(1, report.stacktraces.length));
  return report;
}

const options = { samplingIntervalMicroseconds: INTERVAL_US };

function convertersRound() {
  const report = profiledReport();
  const n = report.stacktraces.length;
  const pprof = timed(() => formats.toPprof(report, options));
  const encode = timed(() => formats.encodePprof(pprof.value));
  let copy = copyOf(report);
  const cpu = timed(() => JSON.stringify(formats.toCpuProfile(copy)));
  copy = copyOf(report);
  const folded = timed(() => formats.toFolded(copy));
  copy = copyOf(report);
  const flame = timed(() => formats.toFlameGraphHtml(copy, options));
  let frames = 0;
  for (const r of report.stacktraces) frames += r.stacktrace.length;
  const perSample = {
    'report build (native)': report.profilerProcessingStepDuration / n,
    'pprof: toPprof': pprof.ns / n,
    'pprof: encodePprof (gzip)': encode.ns / n,
    'pprof: toPprof + encodePprof': (pprof.ns + encode.ns) / n,
    '.cpuprofile + JSON.stringify': cpu.ns / n,
    'folded text': folded.ns / n,
    'flame page': flame.ns / n,
  };
  if (before) {
    // Both copies of formats on fresh strings, as the other converters are.
    copy = copyOf(report);
    perSample['pprof on fresh strings: toPprof + encodePprof'] = timed(() => formats.encodePprof(formats.toPprof(copy, options))).ns / n;
    copy = copyOf(report);
    perSample['before: toPprof + encodePprof'] = timed(() => before.encodePprof(before.toPprof(copy, options))).ns / n;
    copy = copyOf(report);
    perSample['before: .cpuprofile + JSON'] = timed(() => JSON.stringify(before.toCpuProfile(copy))).ns / n;
    copy = copyOf(report);
    perSample['before: folded text'] = timed(() => before.toFolded(copy)).ns / n;
    copy = copyOf(report);
    perSample['before: flame page'] = timed(() => before.toFlameGraphHtml(copy, options)).ns / n;
  }
  return { samples: n, frames: frames / n, stacks: pprof.value.sample.length, bytes: encode.value.length, perSample };
}

// The time profile the peer's native profiler hands its serializer: a
// top-down tree, hits per node, one context (with its labels) per sample
// taken inside a span.
function peerTimeProfile(report, timeline = false) {
  const scripts = new Map();
  const node = (f) => {
    let scriptId = scripts.get(f[0]);
    if (scriptId === undefined) scripts.set(f[0], (scriptId = scripts.size + 1));
    return { name: f[1], scriptName: f[0], scriptId, lineNumber: f[2], columnNumber: f[3], hitCount: 0, children: [], contexts: [], byKey: new Map() };
  };
  const root = { name: '(root)', scriptName: '', scriptId: 0, lineNumber: 0, columnNumber: 0, hitCount: 0, children: [], contexts: [], byKey: new Map() };
  for (const r of report.stacktraces) {
    let at = root;
    for (let k = r.stacktrace.length - 1; k >= 0; k--) {
      const f = r.stacktrace[k];
      const key = `${f[0]}\n${f[1]}\n${f[2]}\n${f[3]}`;
      let child = at.byKey.get(key);
      if (child === undefined) {
        child = node(f);
        at.byKey.set(key, child);
        at.children.push(child);
      }
      at = child;
    }
    at.hitCount++;
    const context = r.traceId ? { span_id: r.spanId.toString('hex'), trace_id: r.traceId.toString('hex') } : {};
    // Its timeline stamps every sample, which makes each one a sample of its own.
    if (timeline) context.end_timestamp_ns = BigInt(r.timestamp);
    if (r.traceId || timeline) at.contexts.push({ context, timestamp: 0n });
  }
  const start = Number(BigInt(report.startTimeNanos) / 1000n);
  return { startTime: start, endTime: start + report.stacktraces.length * INTERVAL_US, topDownRoot: root };
}

// Every value of every frame, once: the least any converter of the report
// must read.
function readOnce(report) {
  let sum = 0;
  for (const r of report.stacktraces) {
    const st = r.stacktrace;
    for (let k = st.length - 1; k >= 0; k--) {
      const f = st[k];
      sum += f[2] + f[3] + f[0].length + f[1].length;
    }
    sum += r.timestamp.length + (r.traceId ? r.traceId[0] + r.spanId[0] : 0);
  }
  return sum;
}

// Each side converts a report of its own, made just before; the peer's
// profile is made from its report before its encode is timed. A full
// collection before each timed step: the first collection after a collect
// moves the report out of the young generation, a cost of the report, not
// of what happens to run next.
function peerRound() {
  const sides = { ours: formats, peer: null, 'peer, timeline': null, 'reading the report once': null };
  if (before) sides.before = before;
  const names = Object.keys(sides);
  const shift = peerRound.count++ % names.length;
  const out = { samples: 0, peerSamples: 0, timelineSamples: 0, perSample: {}, warm: {} };
  for (let i = 0; i < names.length; i++) {
    const name = names[(i + shift) % names.length];
    const report = profiledReport();
    const n = report.stacktraces.length;
    let run;
    if (name === 'reading the report once') run = () => readOnce(report);
    else if (name.startsWith('peer')) {
      const timeline = name !== 'peer';
      const profile = peer.serializeTimeProfile(peerTimeProfile(report, timeline), INTERVAL_US);
      out[timeline ? 'timelineSamples' : 'peerSamples'] = profile.sample.length / n;
      run = () => peer.encodeSync(profile);
    } else {
      run = () => sides[name].encodePprof(sides[name].toPprof(report, options));
      if (name === 'ours') out.samples = n;
    }
    // The first run reads the report from memory; the best of three more
    // finds much of it in the caches.
    out.perSample[name] = timed(run).ns / n;
    out.warm[name] = Math.min(timed(run).ns, timed(run).ns, timed(run).ns) / n;
  }
  return out;
}
peerRound.count = 0;

// A TypeScript workload compiled with a map beside it: FUNCTIONS functions,
// each sample 20 of them deep, so that a report holds thousands of distinct
// frames and nodes to map.
const FUNCTIONS = 400;
function compiledWorkload() {
  const { spawnSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-formats-ts-'));
  const lines = ['// Generated: a chain of functions that ends in a busy loop.', 'type Step = (depth: number, k: number, ms: number) => number;', ''];
  lines.push('export function spin(ms: number): number {', '  const end = Date.now() + ms;', '  let x = 0;', '  while (Date.now() < end) x++;', '  return x;', '}', '');
  for (let i = 0; i < FUNCTIONS; i++) {
    lines.push(`export const step${i}: Step = (depth, k, ms) => {`);
    lines.push('  if (depth === 0) return spin(ms);');
    lines.push(`  return steps[(${i} * 31 + k * 7 + depth) % steps.length](depth - 1, k, ms) + ${i};`);
    lines.push('};');
  }
  lines.push(`const steps: Step[] = [${Array.from({ length: FUNCTIONS }, (_, i) => `step${i}`).join(', ')}];`);
  lines.push('export function down(depth: number, k: number, ms: number): number {', '  return steps[k % steps.length](Math.min(depth, 20), k, ms);', '}', '');
  fs.writeFileSync(path.join(dir, 'work.ts'), lines.join('\n'));
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  const out = spawnSync(process.execPath, [tsc, '--ignoreConfig', '--sourceMap', '--target', 'es2022', '--module', 'commonjs', '--outDir', dir, path.join(dir, 'work.ts')], { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`tsc: ${out.stdout}${out.stderr}`);
  return { work: require(path.join(dir, 'work.js')), dir };
}

// What sourceMaps adds to a conversion: the generated call tree mapped to
// the sources (treeForOptions), timed apart from the tree's building.
let kept = null;
function sourceMapsRound(work) {
  const { createCallTree, addReportStack } = require('../formats/call_tree');
  const { treeForOptions } = require('../formats/source_maps');
  const report = profiledReport(work);
  let frames = 0;
  const tree = createCallTree();
  for (const r of report.stacktraces) {
    frames += r.stacktrace.length;
    addReportStack(tree, r.stacktrace);
  }
  const cold = formats.createSourceMapper();
  const first = timed(() => treeForOptions(tree, { sourceMaps: cold })).ns;
  kept = kept || formats.createSourceMapper();
  treeForOptions(tree, { sourceMaps: kept });
  const warm = timed(() => treeForOptions(tree, { sourceMaps: kept })).ns;
  const mapFile = path.join(work.dir, 'work.js');
  const load = timed(() => formats.createSourceMapper().mapFrame(mapFile, 'spin', 1, 1)).ns;
  const distinct = cold.counts.framesMapped + cold.counts.framesUnmapped;
  const nodes = tree.parents.length;
  return {
    samples: report.stacktraces.length,
    frames,
    distinct,
    nodes,
    mapped: cold.counts.framesMapped,
    loadMs: load / 1e6,
    perFrame: { 'new mapper (reads and parses the map)': first / frames, 'kept mapper': warm / frames },
    perDistinct: { 'new mapper (reads and parses the map)': first / Math.max(1, distinct), 'kept mapper': warm / Math.max(1, distinct) },
    perNode: { 'new mapper (reads and parses the map)': first / nodes, 'kept mapper': warm / nodes },
  };
}

function summarize(runs, key, base) {
  const names = Object.keys(runs[0][key]);
  const width = Math.max(...names.map((k) => k.length)) + 2;
  console.log(`${'per sample'.padEnd(width)} ${'ns: median [min-max]'.padEnd(26)}${base ? `ratio to ${base}: median [min-max]` : ''}`);
  for (const name of names) {
    const values = runs.map((r) => r[key][name]);
    const ratios = base ? runs.map((r) => r[key][name] / r[key][base]) : null;
    console.log(`${name.padEnd(width)} ${spread(values).padEnd(26)}${ratios ? spread(ratios, 2) : ''}`);
  }
}

async function pageBench() {
  const fx = require('../test/fixtures/format_reports');
  const { findChromium, launch, openPage } = require('../test/helpers/chromium');
  const { report, labels } = fx.groupedReport({ traces: 10000, routes: 200, samplesPerTrace: 10, depth: 24 });
  console.log(`\nflame page: ${report.stacktraces.length} samples, ${labels.size} traces in ${new Set(labels.values()).size} groups, stacks of up to ${Math.max(...report.stacktraces.map((r) => r.stacktrace.length))} frames`);
  const chromium = findChromium();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-flame-'));
  const builds = [];
  const renders = [];
  const paints = [];
  let size = 0;
  const browser = chromium ? launch(chromium) : null;
  try {
    for (let r = 0; r < Math.min(rounds, 5); r++) {
      const copy = copyOf(report);
      const build = timed(() => formats.toFlameGraphHtml(copy, { samplingIntervalMicroseconds: 1000, traceLabels: labels }));
      builds.push(build.ns / 1e6);
      size = Buffer.byteLength(build.value);
      if (!browser) continue;
      const file = path.join(dir, `flame-${r}.html`);
      fs.writeFileSync(file, build.value);
      const started = nowNs();
      const page = await openPage(browser, file);
      const ready = await page.evaluate("new Promise((resolve) => { const check = () => document.body.dataset.ready === 'true' ? requestAnimationFrame(() => resolve(true)) : setTimeout(check, 5); check(); })");
      renders.push(Number(nowNs() - started) / 1e6);
      paints.push(await page.evaluate("performance.getEntriesByName('flame-ready')[0].startTime"));
      if (!ready || page.errors.length) throw new Error(`page failed: ${page.errors.join('\n')}`);
    }
  } finally {
    if (browser) await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`page size ${(size / 1e6).toFixed(2)} MB (${size} bytes)`);
  console.log(`build (toFlameGraphHtml) ms: ${spread(builds, 0)}`);
  if (browser) {
    console.log(`Chromium, navigation to drawn (ready mark and the next frame) ms: ${spread(renders, 0)}`);
    console.log(`Chromium, navigation start to drawn on the page's clock (performance mark) ms: ${spread(paints, 0)}`);
  } else console.log('no chromium on PATH: render not measured');
}

async function main() {
  console.log(`node ${process.version}, ${rounds} rounds, about ${wantSamples} samples at ${INTERVAL_US} us each`);
  workload(300);
  if (want('converters')) {
    convertersRound(); // unmeasured: the converters reach optimised code
    const runs = [];
    for (let r = 0; r < rounds; r++) runs.push(convertersRound());
    const m = (f) => median(runs.map(f));
    console.log(
      `\nconverters: samples ${m((r) => r.samples)}, frames/sample ${m((r) => r.frames).toFixed(1)}, ` +
        `distinct stack+label samples in pprof ${m((r) => r.stacks)}, pprof.gz ${(m((r) => r.bytes) / 1024).toFixed(1)} KiB`,
    );
    summarize(runs, 'perSample', 'report build (native)');
  }
  if (want('peer')) {
    if (!peer) console.log('\npeer: @datadog/pprof missing (npm install --prefix bench): skipped');
    else {
      peerRound();
      const runs = [];
      for (let r = 0; r < rounds; r++) runs.push(peerRound());
      console.log(
        `\npeer: samples ${median(runs.map((r) => r.samples))}; the peer's profile holds ${median(runs.map((r) => r.peerSamples)).toFixed(2)} ` +
          `samples per report sample, ${median(runs.map((r) => r.timelineSamples)).toFixed(2)} with its timeline`,
      );
      console.log('first conversion of each report');
      summarize(runs, 'perSample', 'peer');
      console.log('the same report again, best of three');
      summarize(runs, 'warm', 'peer');
    }
  }
  if (want('sourcemaps')) {
    const { work, dir } = compiledWorkload();
    work.dir = dir;
    try {
      sourceMapsRound(work);
      const runs = [];
      for (let r = 0; r < rounds; r++) runs.push(sourceMapsRound(work));
      console.log(
        `\nsource maps: samples ${median(runs.map((r) => r.samples))}, frames ${median(runs.map((r) => r.frames))}, ` +
          `distinct frames ${median(runs.map((r) => r.distinct))} (${median(runs.map((r) => r.mapped))} mapped), tree nodes ${median(runs.map((r) => r.nodes))}; ` +
          `reading and parsing the map (${FUNCTIONS} functions) ms ${spread(runs.map((r) => r.loadMs), 2)}`,
      );
      const names = Object.keys(runs[0].perFrame);
      for (const name of names) {
        console.log(
          `${name.padEnd(38)} ns per report frame ${spread(runs.map((r) => r.perFrame[name]), 1).padEnd(18)} ` +
            `per node ${spread(runs.map((r) => r.perNode[name]), 0).padEnd(16)} per distinct frame ${spread(runs.map((r) => r.perDistinct[name]), 0)}`,
        );
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  if (want('page')) await pageBench();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
