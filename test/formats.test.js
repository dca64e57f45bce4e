'use strict';
// The format converters, checked by reading their output back: pprof through
// pprof-format's decoder, .cpuprofile and folded text by rebuilding the
// stacks, all against the records of the report.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { Profile } = require('pprof-format');
const formats = require('../formats');
const { fastEncode } = require('../formats/pprof_encode');
const fx = require('./fixtures/format_reports');

const root = path.join(__dirname, '..');
const hex = (id) => (id ? Buffer.from(id).toString('hex') : null);
const frameKey = (f) => `${f[1]}|${f[0]}|${f[2]}|${f[3]}`;

// What each converter must preserve, counted from the records alone.
function expectedGroups(report) {
  const groups = new Map();
  for (const r of report.stacktraces) {
    const key = `${r.stacktrace.map(frameKey).join(',')}#${hex(r.traceId)}#${hex(r.spanId)}`;
    groups.set(key, (groups.get(key) || 0) + 1);
  }
  return groups;
}

// Reads a pprof file and checks its id structure: every id is unique and
// non-zero, every referenced id exists, and nothing is left unreferenced.
function readPprof(bytes) {
  assert.equal(bytes[0], 0x1f, 'gzip magic');
  assert.equal(bytes[1], 0x8b, 'gzip magic');
  const p = Profile.decode(zlib.gunzipSync(bytes));
  const str = (i) => p.stringTable.strings[Number(i)];
  const locations = new Map(p.location.map((l) => [Number(l.id), l]));
  const functions = new Map(p.function.map((f) => [Number(f.id), f]));
  assert.equal(locations.size, p.location.length, 'location ids unique');
  assert.equal(functions.size, p.function.length, 'function ids unique');
  assert.ok(!locations.has(0) && !functions.has(0), 'no id 0');
  const usedLocations = new Set();
  const usedFunctions = new Set();
  const samples = p.sample.map((s) => {
    const stack = s.locationId.map((id) => {
      const loc = locations.get(Number(id));
      assert.ok(loc, `location ${id} exists`);
      usedLocations.add(Number(id));
      assert.equal(loc.line.length, 1);
      const fn = functions.get(Number(loc.line[0].functionId));
      assert.ok(fn, `function ${loc.line[0].functionId} exists`);
      usedFunctions.add(Number(fn.id));
      assert.equal(Number(fn.startLine), Number(loc.line[0].line));
      return [str(fn.filename), str(fn.name), Number(loc.line[0].line), Number(loc.line[0].column)];
    });
    const labels = Object.fromEntries(s.label.map((l) => [str(l.key), str(l.str)]));
    return { stack, values: s.value.map(Number), labels };
  });
  assert.equal(usedLocations.size, locations.size, 'no orphan locations');
  assert.equal(usedFunctions.size, functions.size, 'no orphan functions');
  return { p, str, samples };
}

test('pprof round trip: stacks, counts, labels, functions and lines match the report', () => {
  for (const [name, report] of Object.entries(fx.cpuCases)) {
    const { p, str, samples } = readPprof(formats.encodePprof(formats.toPprof(report, { samplingIntervalMicroseconds: fx.INTERVAL_US })));
    const msg = `fixture ${name}`;
    assert.deepEqual(p.sampleType.map((t) => [str(t.type), str(t.unit)]), [['samples', 'count'], ['wall', 'nanoseconds']], msg);
    assert.deepEqual([str(p.periodType.type), str(p.periodType.unit)], ['wall', 'nanoseconds'], msg);
    assert.equal(Number(p.period), fx.INTERVAL_US * 1000, msg);
    assert.equal(BigInt(p.timeNanos), BigInt(report.startTimeNanos), msg);
    const got = new Map();
    for (const s of samples) {
      const key = `${s.stack.map(frameKey).join(',')}#${s.labels.trace_id ?? null}#${s.labels.span_id ?? null}`;
      assert.ok(!got.has(key), `${msg}: identical stacks and labels are merged (${key})`);
      got.set(key, s.values[0]);
      assert.equal(s.values[1], s.values[0] * fx.INTERVAL_US * 1000, `${msg}: wall time is count x period`);
      assert.deepEqual(Object.keys(s.labels).sort(), s.labels.trace_id ? ['span_id', 'trace_id'] : [], msg);
    }
    assert.deepEqual(got, expectedGroups(report), msg);
  }
});

test('pprof labels split the samples per trace as the report does', () => {
  const { samples } = readPprof(formats.encodePprof(formats.toPprof(fx.cpuCases.mixed, { samplingIntervalMicroseconds: 1000 })));
  const perTrace = {};
  for (const s of samples) perTrace[s.labels.trace_id ?? 'none'] = (perTrace[s.labels.trace_id ?? 'none'] || 0) + s.values[0];
  assert.deepEqual(perTrace, { [fx.TRACE_A]: 4, [fx.TRACE_B]: 2, none: 3 });
  const spansOfA = new Set(samples.filter((s) => s.labels.trace_id === fx.TRACE_A).map((s) => s.labels.span_id));
  assert.deepEqual([...spansOfA].sort(), [fx.SPAN_A1, fx.SPAN_A2].sort());
});

test('pprof period: the interval given, else the median gap between samples', () => {
  const cases = [
    [fx.cpuCases.mixed, { samplingIntervalMicroseconds: 250 }, 250000],
    [fx.cpuCases.noAttribution, {}, 1000000],
    [fx.cpuCases.mixed, { samplingIntervalMicroseconds: -5 }, 1000000],
    [fx.cpuCases.empty, {}, 0],
  ];
  for (const [report, options, period] of cases) {
    assert.equal(Number(formats.toPprof(report, options).period), period, JSON.stringify(options));
  }
});

test('pprof of the same function at two lines keeps two functions, two locations', () => {
  const { p, str } = readPprof(formats.encodePprof(formats.toPprof(fx.cpuCases.twoLines, { samplingIntervalMicroseconds: 1000 })));
  const handlers = p.function.filter((f) => str(f.name) === 'handler');
  assert.deepEqual(handlers.map((f) => Number(f.startLine)).sort((a, b) => a - b), [10, 42]);
  assert.equal(p.location.length, 3);
});

// Rebuilds each sample's stack (leaf first, 1-based like the report) from
// the .cpuprofile tree, after checking that the tree is one consistent tree.
function readCpuProfile(cpu) {
  const json = JSON.parse(JSON.stringify(cpu));
  const byId = new Map(json.nodes.map((n) => [n.id, n]));
  assert.equal(byId.size, json.nodes.length, 'node ids unique');
  const parent = new Map();
  for (const n of json.nodes) {
    for (const c of n.children) {
      assert.ok(byId.has(c), `child ${c} exists`);
      assert.ok(!parent.has(c), `node ${c} has one parent`);
      parent.set(c, n.id);
    }
  }
  const roots = json.nodes.filter((n) => !parent.has(n.id));
  assert.equal(roots.length, 1, 'one root');
  assert.equal(roots[0].callFrame.functionName, '(root)');
  assert.equal(json.samples.length, json.timeDeltas.length);
  const hits = new Map();
  for (const s of json.samples) hits.set(s, (hits.get(s) || 0) + 1);
  for (const n of json.nodes) assert.equal(n.hitCount, hits.get(n.id) || 0, `hitCount of ${n.id}`);
  assert.equal(json.timeDeltas.reduce((a, b) => a + b, 0), json.endTime - json.startTime, 'deltas sum to the span');
  assert.ok(json.timeDeltas.every((d) => d >= 0), 'time runs forward');
  return json.samples.map((id) => {
    const stack = [];
    for (let n = id; n !== roots[0].id; n = parent.get(n)) {
      const f = byId.get(n).callFrame;
      stack.push([f.url, f.functionName, f.lineNumber + 1, f.columnNumber + 1]);
    }
    return stack;
  });
}

// Script names as Node's own .cpuprofile files give them.
const nodeUrl = (file) => (file === 'unknown' || file === '' ? '' : file.startsWith('/') ? `file://${file}` : file);

test('.cpuprofile: one consistent tree, samples in time order, deltas summing to the span', () => {
  for (const [name, report] of Object.entries(fx.cpuCases)) {
    const cpu = formats.toCpuProfile(report);
    const stacks = readCpuProfile(cpu);
    const sorted = [...report.stacktraces].sort((a, b) => (BigInt(a.timestamp) < BigInt(b.timestamp) ? -1 : 1));
    assert.deepEqual(stacks, sorted.map((r) => r.stacktrace.map(([file, fn, line, column]) => [nodeUrl(file), fn, line, column])), `fixture ${name}`);
    assert.equal(cpu.startTime, Number(BigInt(report.startTimeNanos) / 1000n), `fixture ${name}`);
    const last = sorted.length ? Number(BigInt(sorted.at(-1).timestamp) / 1000n) : cpu.startTime;
    assert.equal(cpu.endTime, last, `fixture ${name}`);
  }
});

test('.cpuprofile names scripts as Node does: file:// URLs for paths, "" and scriptId "0" without a script', () => {
  const cases = [
    ['/srv/app/a.js', 'file:///srv/app/a.js'],
    ['/srv/my app/a#1.js', 'file:///srv/my%20app/a%231.js'],
    ['file:///srv/app/esm.mjs', 'file:///srv/app/esm.mjs'],
    ['node:internal/timers', 'node:internal/timers'],
    ['evalmachine.<anonymous>', 'evalmachine.<anonymous>'],
    ['C:\\srv\\a.js', 'file:///C:/srv/a.js'],
    ['unknown', ''],
    ['', ''],
  ];
  const report = { startTimeNanos: '1000', stacktraces: cases.map(([file], i) => ({ timestamp: String(2000 + i * 1000), stacktrace: [[file, `f${i}`, 3, 4]] })) };
  const { nodes } = formats.toCpuProfile(report);
  const byName = new Map(nodes.map((n) => [n.callFrame.functionName, n.callFrame]));
  const ids = new Map();
  cases.forEach(([file, url], i) => {
    const frame = byName.get(`f${i}`);
    assert.equal(frame.url, url, file);
    if (url === '') assert.equal(frame.scriptId, '0', file);
    else {
      assert.match(frame.scriptId, /^[1-9][0-9]*$/, file);
      assert.ok(!ids.has(frame.scriptId) || ids.get(frame.scriptId) === url, `one scriptId per script (${file})`);
      ids.set(frame.scriptId, url);
    }
  });
  assert.equal(new Set(ids.keys()).size, new Set(ids.values()).size);
  assert.deepEqual(byName.get('(root)'), { functionName: '(root)', scriptId: '0', url: '', lineNumber: -1, columnNumber: -1 });
});

test('folded stacks: root first, totals equal the sample count, overall and per trace', () => {
  const parse = (text) =>
    text
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const at = line.lastIndexOf(' ');
        return { frames: line.slice(0, at).split(';'), n: Number(line.slice(at + 1)) };
      });
  const total = (text) => parse(text).reduce((a, l) => a + l.n, 0);
  for (const [name, report] of Object.entries(fx.cpuCases)) {
    const text = formats.toFolded(report);
    assert.equal(total(text), report.stacktraces.length, `fixture ${name}`);
    const lines = parse(text);
    assert.equal(new Set(lines.map((l) => l.frames.join(';'))).size, lines.length, `fixture ${name}: one line per stack`);
    const perTrace = formats.toFolded(report, { byTrace: true });
    for (const [trace, traceText] of perTrace) {
      const want = report.stacktraces.filter((r) => (hex(r.traceId) ?? 'unattributed') === trace).length;
      assert.equal(total(traceText), want, `fixture ${name}, trace ${trace}`);
    }
    assert.equal([...perTrace.values()].reduce((a, t) => a + total(t), 0), report.stacktraces.length);
  }
  const deepLines = parse(formats.toFolded(fx.cpuCases.deep, { frameLabel: (fn) => fn }));
  assert.deepEqual(deepLines.map((l) => [l.frames.length, l.frames[0], l.frames.at(-1)]), [
    [160, 'level0', 'bottom'],
    [159, 'level0', 'shallower'],
  ]);
  const odd = { startTimeNanos: '0', stacktraces: [{ timestamp: '1', stacktrace: [['/a;b.js', 'x;y\nz ', 1, 1]] }] };
  assert.equal(formats.toFolded(odd), 'x_y_z  (/a_b.js:1) 1\n');
  assert.equal(formats.toFolded(odd, { frameLabel: (fn) => fn }), 'x_y_z 1\n');
});

function heapSamples(bytes) {
  const { p, str, samples } = readPprof(bytes);
  assert.deepEqual(p.sampleType.map((t) => [str(t.type), str(t.unit)]), [['new_inuse_objects', 'count'], ['new_inuse_space', 'bytes']]);
  assert.deepEqual([str(p.periodType.type), str(p.periodType.unit)], ['space', 'bytes']);
  assert.equal(str(p.defaultSampleType), 'new_inuse_space');
  const byStack = {};
  for (const s of samples) byStack[s.stack.map((f) => `${f[1]}@${f[0]}:${f[2]}`).join(' < ')] = s.values;
  return { p, byStack };
}

test('heap pprof: objects and bytes both scaled as the samples say, per stack; collects add up; the time spans the profiling', () => {
  const MS = 1000000n;
  const one = heapSamples(formats.encodePprof(formats.heapToPprof(fx.heapFirst, { sampleIntervalBytes: 4096 })));
  assert.equal(Number(one.p.period), 4096);
  // objects: the sum of the counts; bytes: the sum of the sizes.
  assert.deepEqual(one.byStack, {
    'allocate@/srv/app/heap.js:10 < main@/srv/app/heap.js:1': [6, 5120],
    'allocate@/srv/app/heap.js:20 < main@/srv/app/heap.js:1': [3, 300],
    '(anonymous)@:0 < allocate@/srv/app/heap.js:10 < main@/srv/app/heap.js:1': [1, 64],
  });
  // One collect without a start: the profiled time is unknown before it.
  assert.equal(BigInt(one.p.timeNanos), BigInt(fx.heapFirst.timestamp) * MS);
  assert.equal(BigInt(one.p.durationNanos), 0n);
  // One collect with the time sampling began: from then to the collect.
  const started = fx.heapFirst.timestamp - 1700;
  for (const startTime of [started, new Date(started)]) {
    const timed = formats.heapToPprof(fx.heapFirst, { startTime });
    assert.equal(BigInt(timed.timeNanos), BigInt(started) * MS);
    assert.equal(BigInt(timed.durationNanos), 1700n * MS);
  }

  const acc = formats.createHeapAccumulator({ startTime: started });
  acc.add(fx.heapFirst);
  acc.add(null);
  acc.add(fx.heapSecond);
  const both = heapSamples(formats.encodePprof(acc.toPprof()));
  assert.equal(Number(both.p.period), 131072);
  assert.deepEqual(both.byStack, {
    ...one.byStack,
    'allocate@/srv/app/heap.js:10 < main@/srv/app/heap.js:1': [7, 7168],
    'cache@/srv/app/cache.js:7 < main@/srv/app/heap.js:1': [8, 512],
  });
  assert.equal(BigInt(both.p.timeNanos), BigInt(started) * MS);
  assert.equal(BigInt(both.p.durationNanos), BigInt(fx.heapSecond.timestamp - started) * MS);
  // Several collects without a start: from the first to the last.
  const list = formats.heapToPprof([fx.heapFirst, fx.heapSecond]);
  assert.equal(BigInt(list.durationNanos), BigInt(fx.heapSecond.timestamp - fx.heapFirst.timestamp) * MS);
  // An accumulator made when sampling began spans from its making.
  const before = Date.now();
  const live = formats.createHeapAccumulator();
  const now = { ...fx.heapSecond, timestamp: before + 2500 };
  live.add(now);
  const spanned = live.toPprof();
  assert.ok(BigInt(spanned.timeNanos) >= BigInt(before) * MS && BigInt(spanned.timeNanos) <= BigInt(Date.now()) * MS);
  assert.ok(BigInt(spanned.durationNanos) > 2400n * MS && BigInt(spanned.durationNanos) <= 2500n * MS);

  const none = heapSamples(formats.encodePprof(formats.heapToPprof([])));
  assert.deepEqual(none.byStack, {});
  // A profile without counts (an older module) reads one object per sample.
  const uncounted = { ...fx.heapSecond, samples: fx.heapSecond.samples.map(({ nodeId, size }) => ({ nodeId, size })) };
  assert.deepEqual(heapSamples(formats.encodePprof(formats.heapToPprof(uncounted))).byStack['cache@/srv/app/cache.js:7 < main@/srv/app/heap.js:1'], [1, 512]);
});

test('the entry point loads without the add-on, as CommonJS and as ESM', () => {
  const script = `
    const formats = require(${JSON.stringify(path.join(root, 'formats'))});
    if (Object.keys(require.cache).some((f) => f.endsWith('.node'))) throw new Error('add-on loaded');
    import(${JSON.stringify(path.join(root, 'formats', 'index.mjs'))}).then((esm) => {
      const names = (o) => Object.keys(o).filter((k) => k !== 'default').sort().join();
      if (names(esm) !== names(formats) || esm.toPprof !== formats.toPprof) throw new Error('ESM differs');
      console.log(names(esm));
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /toCpuProfile/);
  assert.match(child.stdout, /toPprof/);
});

test('a real report and heap profile from the add-on convert and read back', () => {
  const { profiling } = require('..');
  const { spin, newSpan } = require('./fixtures/spans');
  const spans = [newSpan(), newSpan()];
  const id = profiling.start({ name: 'formats-real', samplingIntervalMicroseconds: 1000 });
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  let report;
  let heap;
  try {
    for (let round = 0; round < 4; round++) {
      for (const [i, span] of spans.entries()) {
        const ctx = {};
        profiling.enterContext(ctx, span.traceId, span.spanId);
        spin(10 * (i + 1));
        profiling.exitContext(ctx);
      }
      spin(5);
    }
    heap = profiling.collectHeapProfile();
  } finally {
    report = profiling.stop(id);
    profiling.stopMemoryProfiling();
  }
  assert.ok(report.stacktraces.length > 0);
  const { samples } = readPprof(formats.encodePprof(formats.toPprof(report, { samplingIntervalMicroseconds: 1000 })));
  const got = new Map();
  for (const s of samples) {
    const key = `${s.stack.map(frameKey).join(',')}#${s.labels.trace_id ?? null}#${s.labels.span_id ?? null}`;
    got.set(key, s.values[0]);
  }
  assert.deepEqual(got, expectedGroups(report));
  for (const span of spans) {
    const want = report.stacktraces.filter((r) => hex(r.traceId) === span.traceId).length;
    const have = samples.filter((s) => s.labels.trace_id === span.traceId).reduce((a, s) => a + s.values[0], 0);
    assert.equal(have, want, `samples of trace ${span.traceId}`);
  }
  assert.ok(samples.some((s) => s.stack.some((f) => f[1] === 'spin' && f[0].endsWith('spans.js'))));
  const stacks = readCpuProfile(formats.toCpuProfile(report));
  assert.equal(stacks.length, report.stacktraces.length);

  assert.ok(heap && heap.samples.length > 0);
  const { p, samples: heapOut } = readPprof(formats.encodePprof(formats.heapToPprof(heap, { sampleIntervalBytes: 1024 })));
  assert.equal(Number(p.period), 1024);
  // Objects are the engine's scaled counts: a sample of a small object
  // stands for many, and size over count is the object's size.
  assert.ok(heap.samples.every((s) => Number.isInteger(s.count) && s.count >= 1 && Number.isInteger(s.size / s.count)));
  assert.ok(heap.samples.some((s) => s.count > 1));
  assert.equal(heapOut.reduce((a, s) => a + s.values[0], 0), heap.samples.reduce((a, s) => a + s.count, 0));
  assert.equal(heapOut.reduce((a, s) => a + s.values[1], 0), heap.samples.reduce((a, s) => a + s.size, 0));
});

// The protobuf bytes that encodePprof(toPprof(report)) gave before the
// converter and its encoder were rewritten for speed (sha256, first 16 hex
// digits), for reports of every fixture with and without an interval. The
// rewrite must not change a byte.
const PINNED_PPROF = {
  mixed: ['4ce249b06d11798e', 'e661b345d4784422'],
  empty: ['45cb69bd30e05e64', '5f9bdd08e9fbfeba'],
  noAttribution: ['409d885962ff240c', 'b8f7f325aad6a8b7'],
  anonymous: ['b45d3aadedf2fa42', 'c4659dcf71c12e9d'],
  twoLines: ['b70630e9b2a9e41e', '6cc71097b7cfd4ff'],
  deep: ['ab808ac9f9cbd2de', '66f96ceeb339ef42'],
  wide: ['a8512dc84ab63af5', '756ecddd556404ca'],
  generated1: ['29d6b32b203a38c5', '0cdfffc8fbd0061c'],
  generated2: ['ee9555958ecdb080', 'e8f5fa5a321c22e9'],
  generated3: ['7f74c3323e8ac8a0', '98bdb692cf793907'],
  generated4: ['f79173cb8daef066', 'f0e0c02646b690f6'],
};

test('pprof output is byte for byte what it was before the rewrite, and gzip of what pprof-format encodes', () => {
  const crypto = require('node:crypto');
  const reports = {
    ...fx.cpuCases,
    generated1: fx.generatedReport({}),
    generated2: fx.generatedReport({ records: 300, depth: 8, traces: 5, seed: 7 }),
    generated3: fx.generatedReport({ records: 5000, depth: 60, traces: 400, seed: 99 }),
    generated4: fx.generatedReport({ records: 50, depth: 3000, traces: 2, seed: 5 }),
  };
  for (const [name, [plain, at250]] of Object.entries(PINNED_PPROF)) {
    for (const [options, want] of [[{}, plain], [{ samplingIntervalMicroseconds: 250 }, at250]]) {
      const profile = formats.toPprof(reports[name], options);
      const raw = zlib.gunzipSync(formats.encodePprof(profile));
      assert.equal(crypto.createHash('sha256').update(raw).digest('hex').slice(0, 16), want, `${name} ${JSON.stringify(options)}`);
      assert.ok(raw.equals(profile.encode()), `${name}: pprof-format encodes the same bytes`);
      assert.ok(Buffer.from(fastEncode(profile)).equals(raw), `${name}: written by the fast encoder, not its fallback`);
      assert.ok(formats.encodePprof(profile).equals(zlib.gzipSync(profile.encode())), `${name}: the same gzip`);
    }
  }
});

test('encodePprof writes what pprof-format writes for any profile, odd values included, and fails as it does', () => {
  const { StringTable, Profile: P, Sample, Label, Location, Line, Mapping, ValueType, Function: Fn } = require('pprof-format');
  const strings = new StringTable();
  const s = (t) => strings.dedup(t);
  const base = () => ({
    sampleType: [new ValueType({ type: s('a'), unit: s('b') })],
    sample: [
      new Sample({ locationId: [1, 2, 0, 300, 2 ** 35 + 1, 2 ** 40, 2 ** 42 + 3], value: [0, -1, 2n ** 63n - 1n, -(2n ** 63n), 127, 128, 16384], label: [new Label({ key: s('k'), str: s('v') }), new Label({ key: s('n'), num: -5, numUnit: s('ms') })] }),
      new Sample({ locationId: [], value: [] }),
    ],
    mapping: [new Mapping({ id: 1, memoryStart: 4096, memoryLimit: 2 ** 33, fileOffset: 7, filename: s('lib.so'), buildId: s('abc'), hasFunctions: true, hasInlineFrames: true })],
    location: [new Location({ id: 1, mappingId: 1, address: 2n ** 60n, line: [new Line({ functionId: 1, line: -3, column: 9 }), new Line({ functionId: 2 })], isFolded: true }), new Location({ id: 2 })],
    function: [new Fn({ id: 1, name: s('f\u00e9\u{1F600}'), systemName: s('\ud800lone'), filename: s(''), startLine: 2 ** 31 }), new Fn({ id: 2 })],
    stringTable: strings,
    dropFrames: s('drop'),
    keepFrames: 0,
    timeNanos: 1797809651800000000n,
    durationNanos: 12345,
    periodType: new ValueType({ type: s('a'), unit: s('b') }),
    period: 2 ** 53 - 1,
    comment: [s('c1'), 0],
    defaultSampleType: s('a'),
    docUrl: s('https://example.com'),
  });
  const check = (profile, what) => {
    let expected;
    try {
      expected = zlib.gzipSync(profile.encode());
    } catch (e) {
      assert.throws(() => formats.encodePprof(profile), { message: e.message }, what);
      return;
    }
    assert.ok(formats.encodePprof(profile).equals(expected), what);
  };
  check(new P(base()), 'every field');
  assert.ok(Buffer.from(fastEncode(new P(base()))).equals(new P(base()).encode()), 'every field, by the fast encoder itself');
  check(new P({ ...base(), periodType: undefined, mapping: [], comment: [] }), 'no period type');
  check(new P(), 'empty');
  // Values pprof-format takes its own way with: fractions, NaN, a missing
  // number, a bigint past 64 bits, a number past 2^53.
  for (const [field, value] of [['period', 1.5], ['period', NaN], ['durationNanos', undefined], ['timeNanos', 2n ** 64n], ['period', 2 ** 60]]) {
    const p = new P(base());
    p[field] = value;
    check(p, `${field} = ${String(value)}`);
  }
  const p = new P(base());
  p.sample[0].value[1] = 0.25;
  check(p, 'a fraction in a packed array');
});

// Records with one stack of `depth` frames (leaf first) and a shorter one.
function deepReport(depth) {
  const stack = [];
  for (let i = depth - 1; i >= 0; i--) stack.push(['/srv/app/deep.js', `level${i}`, i + 1, 1]);
  return {
    startTimeNanos: '1000000',
    stacktraces: [
      { timestamp: '2000000', stacktrace: stack },
      { timestamp: '3000000', stacktrace: stack, traceId: Buffer.alloc(16, 1), spanId: Buffer.alloc(8, 2) },
      { timestamp: '4000000', stacktrace: stack.slice(3) },
    ],
  };
}

test('a row of 30,000 frames goes through every converter, none recursing as deep as the stack', () => {
  const depth = 30000;
  const report = deepReport(depth);
  for (const sourceMaps of [false, true]) {
    const { p, samples } = readPprof(formats.encodePprof(formats.toPprof(report, { samplingIntervalMicroseconds: 1000, sourceMaps })));
    assert.deepEqual(samples.map((s) => s.stack.length).sort((a, b) => a - b), [depth - 3, depth, depth]);
    assert.equal(p.location.length, depth);

    const cpu = formats.toCpuProfile(report, { sourceMaps });
    const stacks = readCpuProfile(JSON.parse(JSON.stringify(cpu)));
    assert.deepEqual(stacks.map((s) => s.length), [depth, depth, depth - 3]);

    const folded = formats.toFolded(report, { sourceMaps }).trim().split('\n');
    assert.deepEqual(folded.map((line) => line.split(';').length).sort((a, b) => a - b), [depth - 3, depth]);
    for (const text of formats.toFolded(report, { byTrace: true, sourceMaps }).values()) assert.ok(text.split(';').length >= depth - 3);

    const html = formats.toFlameGraphHtml(report, { sourceMaps });
    const data = JSON.parse(html.match(/<script id="profile-data" type="application\/json">([\s\S]*?)<\/script>/)[1]);
    assert.equal(data.nodes.parent.length, depth + 1);
  }

  // A heap chain as deep: node i + 2 under node i + 1, the root is node 1.
  const treeMap = {};
  for (let i = 0; i < depth; i++) treeMap[i + 2] = { name: `alloc${i}`, scriptName: '/srv/app/deep.js', lineNumber: i + 1, parentId: i + 1 };
  const heap = { treeMap, samples: [{ nodeId: depth + 1, size: 64, count: 1 }, { nodeId: 100, size: 32, count: 2 }], timestamp: 1797809651800 };
  const { samples } = readPprof(formats.encodePprof(formats.heapToPprof(heap, { sourceMaps: true })));
  assert.deepEqual(samples.map((s) => [s.stack.length, s.values[0]]).sort((a, b) => a[0] - b[0]), [[99, 2], [depth, 1]]);
  // A parent chain that loops ends at the root instead of hanging.
  const loop = { treeMap: { ...treeMap, 2: { ...treeMap[2], parentId: depth + 1 } }, samples: [{ nodeId: 50, size: 8, count: 1 }], timestamp: 1 };
  assert.equal(readPprof(formats.encodePprof(formats.heapToPprof(loop))).samples.length, 1);
});
