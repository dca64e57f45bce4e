'use strict';
// The pprof files read back by Go's own pprof (`go tool pprof -raw`, Debian
// package golang-go): sample types, the default type, period, duration,
// labels and every sample's values and stack, for fixtures and for real
// reports and heap profiles of the add-on.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const formats = require('../formats');
const fx = require('./fixtures/format_reports');

const go = spawnSync('go', ['version'], { encoding: 'utf8' });
const skip = go.status === 0 ? false : 'no go on PATH (install Debian\'s "golang-go" package)';

// go tool pprof -raw, parsed: header fields, sample types, and samples as
// { values, stack: ["name file:line", ...] leaf first, labels }.
function goRaw(profile) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pprof-go-'));
  try {
    const file = path.join(dir, 'profile.pb.gz');
    fs.writeFileSync(file, formats.encodePprof(profile));
    const out = spawnSync('go', ['tool', 'pprof', '-raw', file], { encoding: 'utf8', env: { ...process.env, HOME: dir } });
    assert.equal(out.status, 0, out.stderr);
    const lines = out.stdout.split('\n');
    const header = {};
    let i = 0;
    for (; lines[i] !== 'Samples:'; i++) {
      const m = /^(\w+): (.*)$/.exec(lines[i]);
      if (m) header[m[1]] = m[2];
    }
    const types = lines[++i].trim().split(/\s+/);
    const raw = [];
    for (i++; lines[i] !== 'Locations'; i++) {
      const m = /^\s+([\d\s]+): ([\d ]*)$/.exec(lines[i]);
      if (m) raw.push({ values: m[1].trim().split(/\s+/).map(Number), ids: m[2].trim().split(/\s+/).filter(Boolean), labels: {} });
      else if (raw.length && lines[i].trim()) {
        for (const [, k, v] of lines[i].matchAll(/(\w+):\[([^\]]*)\]/g)) raw.at(-1).labels[k] = v;
      }
    }
    const locations = new Map();
    for (i++; lines[i] !== 'Mappings' && i < lines.length; i++) {
      const m = /^\s+(\d+): \S+ M=\d+ (.*) (\S*):(\d+) s=\d+$/.exec(lines[i]);
      if (m) locations.set(m[1], `${m[2]} ${m[3]}:${m[4]}`);
    }
    const samples = raw.map((s) => ({ values: s.values, labels: s.labels, stack: s.ids.map((id) => locations.get(id)) }));
    // -raw cuts the duration to four characters; -top gives it whole.
    const top = spawnSync('go', ['tool', 'pprof', '-top', file], { encoding: 'utf8', env: { ...process.env, HOME: dir } });
    const d = /Duration: ([\d.]+)(ns|us|µs|ms|s|m|h)\b/.exec(top.stdout);
    const unit = { ns: 1e-6, us: 1e-3, µs: 1e-3, ms: 1, s: 1e3, m: 6e4, h: 3.6e6 };
    header.durationMs = d ? Number(d[1]) * unit[d[2]] : 0;
    return { header, types, samples };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const stackOf = (frames) => frames.map(([file, name, line]) => `${name} ${file}:${line}`).join(' < ');
const hex = (id) => (id ? Buffer.from(id).toString('hex') : undefined);

test('go tool pprof reads the CPU profile: types, period, labels, and every sample', { skip }, () => {
  const report = fx.cpuCases.mixed;
  const { header, types, samples } = goRaw(formats.toPprof(report, { samplingIntervalMicroseconds: 1000 }));
  assert.deepEqual(types, ['samples/count', 'wall/nanoseconds']);
  assert.equal(header.PeriodType, 'wall nanoseconds');
  assert.equal(header.Period, '1000000');
  const got = {};
  for (const s of samples) {
    const key = `${s.stack.join(' < ')} #${s.labels.trace_id}#${s.labels.span_id}`;
    got[key] = (got[key] || 0) + s.values[0];
    assert.equal(s.values[1], s.values[0] * 1000000);
  }
  const want = {};
  for (const r of report.stacktraces) {
    const key = `${stackOf(r.stacktrace)} #${hex(r.traceId)}#${hex(r.spanId)}`;
    want[key] = (want[key] || 0) + 1;
  }
  assert.deepEqual(got, want);
});

test('go tool pprof reads the heap profile: new_inuse types scaled alike, space by default, the duration of the profiling', { skip }, () => {
  const acc = formats.createHeapAccumulator({ sampleIntervalBytes: 4096, startTime: fx.heapFirst.timestamp - 1700 });
  acc.add(fx.heapFirst);
  acc.add(fx.heapSecond);
  const { header, types, samples } = goRaw(acc.toPprof());
  assert.deepEqual(types, ['new_inuse_objects/count', 'new_inuse_space/bytes[dflt]']);
  assert.equal(header.PeriodType, 'space bytes');
  assert.equal(header.Period, '4096');
  assert.equal(header.durationMs, 2700);
  const byStack = Object.fromEntries(samples.map((s) => [s.stack.join(' < '), s.values]));
  assert.deepEqual(byStack, {
    'allocate /srv/app/heap.js:10 < main /srv/app/heap.js:1': [7, 7168],
    'allocate /srv/app/heap.js:20 < main /srv/app/heap.js:1': [3, 300],
    '(anonymous) :0 < allocate /srv/app/heap.js:10 < main /srv/app/heap.js:1': [1, 64],
    'cache /srv/app/cache.js:7 < main /srv/app/heap.js:1': [8, 512],
  });
});

test('go tool pprof reads real profiles of the add-on: every CPU sample and trace, heap objects and bytes as the engine scaled them', { skip, timeout: 60000 }, () => {
  const { profiling } = require('..');
  const { spin, newSpan } = require('./fixtures/spans');
  const spans = [newSpan(), newSpan()];
  const started = Date.now();
  const id = profiling.start({ name: 'pprof-go', samplingIntervalMicroseconds: 1000 });
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  const kept = [];
  let report;
  const collects = [];
  try {
    for (let round = 0; round < 3; round++) {
      for (const span of spans) {
        const ctx = {};
        profiling.enterContext(ctx, span.traceId, span.spanId);
        spin(15);
        profiling.exitContext(ctx);
      }
      for (let i = 0; i < 5000; i++) kept.push({ round, i });
      collects.push(profiling.collectHeapProfile());
    }
  } finally {
    report = profiling.stop(id);
    profiling.stopMemoryProfiling();
  }
  const cpu = goRaw(formats.toPprof(report, { samplingIntervalMicroseconds: 1000 }));
  assert.equal(cpu.samples.reduce((a, s) => a + s.values[0], 0), report.stacktraces.length);
  for (const span of spans) {
    const want = report.stacktraces.filter((r) => hex(r.traceId) === span.traceId).length;
    assert.ok(want > 0);
    assert.equal(cpu.samples.filter((s) => s.labels.trace_id === span.traceId).reduce((a, s) => a + s.values[0], 0), want);
  }
  // Each traced stack comes back frame by frame, named as in the report. (Not
  // a named frame of the workload: optimized code that inlined it is sampled
  // as its caller, which one process running every test file brings about.)
  const traced = (stacks) => {
    const counts = {};
    for (const [key, n] of stacks) counts[key] = (counts[key] || 0) + n;
    return counts;
  };
  assert.deepEqual(
    traced(cpu.samples.filter((s) => s.labels.trace_id).map((s) => [`${s.stack.join(' < ')} #${s.labels.trace_id}`, s.values[0]])),
    traced(report.stacktraces.filter((r) => r.traceId).map((r) => [`${stackOf(r.stacktrace)} #${hex(r.traceId)}`, 1])),
  );
  assert.ok(cpu.samples.some((s) => s.labels.trace_id && s.stack.some((f) => f.includes('pprof-go.test.js:'))));

  const acc = formats.createHeapAccumulator({ sampleIntervalBytes: 1024, startTime: started });
  for (const c of collects) acc.add(c);
  const heap = goRaw(acc.toPprof());
  const sum = (key) => collects.reduce((a, c) => a + c.samples.reduce((b, s) => b + s[key], 0), 0);
  assert.equal(heap.samples.reduce((a, s) => a + s.values[0], 0), sum('count'));
  assert.equal(heap.samples.reduce((a, s) => a + s.values[1], 0), sum('size'));
  assert.ok(sum('count') > collects.reduce((a, c) => a + c.samples.length, 0), 'objects scaled past one per sample');
  const ms = collects.at(-1).timestamp - started;
  assert.ok(ms > 40 && Math.abs(heap.header.durationMs - ms) <= ms * 0.01 + 1, `duration ${heap.header.durationMs} ms, ${ms} ms profiled`);
  void kept;
});
