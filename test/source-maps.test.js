'use strict';
// Source maps in every converter: a TypeScript app compiled at test time
// (a map file beside each script) and bundled (one inline map for both
// sources) runs under the CPU and heap profilers; with sourceMaps each
// format names the .ts files and their lines, without it the compiled
// ones; a broken or missing map leaves the frames as they are and is
// counted; the map library loads only when a map is wanted.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { pathToFileURL } = require('node:url');
const { spawnSync } = require('node:child_process');
const { Profile } = require('pprof-format');
const formats = require('../formats');
const { buildApp, LINES } = require('./fixtures/source_mapped_app');

const root = path.join(__dirname, '..');

// Every frame of a pprof file as "name file:line".
function pprofFrames(profile) {
  const p = Profile.decode(zlib.gunzipSync(formats.encodePprof(profile)));
  const str = (i) => p.stringTable.strings[Number(i)];
  const fns = new Map(p.function.map((f) => [Number(f.id), f]));
  return new Set(p.location.map((l) => {
    const f = fns.get(Number(l.line[0].functionId));
    return `${str(f.name)} ${str(f.filename)}:${Number(l.line[0].line)}`;
  }));
}

function cpuFrames(cpu) {
  return new Set(cpu.nodes.map((n) => `${n.callFrame.functionName} ${n.callFrame.url}:${n.callFrame.lineNumber + 1}`));
}

function pageFrames(html) {
  const data = JSON.parse(html.match(/<script id="profile-data" type="application\/json">([\s\S]*?)<\/script>/)[1]);
  return new Set(data.frames.name.map((name, f) => `${name} ${data.files[data.frames.file[f]]}:${data.frames.line[f]}`));
}

function foldedFrames(text) {
  return new Set(text.split('\n').filter(Boolean).flatMap((line) => line.slice(0, line.lastIndexOf(' ')).split(';')));
}

// Profiles both builds of the app in this process: CPU in priceItems (and
// its callers), heap in makeCarts, whose carts are kept until the collect.
function profileApp(app) {
  const { profiling } = require('..');
  const dist = require(app.dist);
  const bundled = require(app.bundle);
  const id = profiling.start({ name: 'source-maps', samplingIntervalMicroseconds: 500 });
  profiling.startMemoryProfiling({ sampleIntervalBytes: 512 });
  let report;
  let heap;
  const kept = [];
  try {
    for (let i = 0; i < 40; i++) {
      kept.push(dist.checkout(3, 200), bundled.checkout(3, 200));
    }
    heap = profiling.collectHeapProfile();
  } finally {
    report = profiling.stop(id);
    profiling.stopMemoryProfiling();
  }
  assert.ok(kept.length > 0);
  return { report, heap };
}

// The report with only the app's own frames, so that counts are of its files.
function appOnly(report, dir) {
  return {
    ...report,
    stacktraces: report.stacktraces.map((r) => ({ ...r, stacktrace: r.stacktrace.filter((f) => f[0].startsWith(dir)) })).filter((r) => r.stacktrace.length > 0),
  };
}

test('with sourceMaps, every format names the .ts sources and lines of compiled and bundled code; without, the compiled ones', { timeout: 120000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'source-maps-'));
  try {
    const app = buildApp(dir);
    const profiles = profileApp(app);
    const { heap } = profiles;
    const report = appOnly(profiles.report, dir);
    const pricing = app.pricing;
    const checkoutTs = app.checkoutSource;
    const inSources = [`priceItems ${pricing}:${LINES.priceItems}`, `checkout ${checkoutTs}:${LINES.checkout}`];
    const mapper = formats.createSourceMapper();

    for (const sourceMaps of [true, mapper]) {
      const options = { samplingIntervalMicroseconds: 500, sourceMaps };
      const pprof = pprofFrames(formats.toPprof(report, options));
      for (const frame of inSources) assert.ok(pprof.has(frame), `pprof has ${frame}: ${[...pprof].filter((f) => f.includes('app')).join(', ')}`);
      assert.ok(![...pprof].some((f) => f.includes(`${path.sep}dist${path.sep}`) || f.includes(`${path.sep}bundle${path.sep}`)), 'no compiled frame left');

      const cpu = cpuFrames(formats.toCpuProfile(report, options));
      assert.ok(cpu.has(`priceItems ${pathToFileURL(pricing).href}:${LINES.priceItems}`), [...cpu].join(', '));
      assert.ok(cpu.has(`checkout ${pathToFileURL(checkoutTs).href}:${LINES.checkout}`));

      const folded = foldedFrames(formats.toFolded(report, options));
      assert.ok(folded.has(`priceItems (${pricing}:${LINES.priceItems})`), [...folded].join(', '));
      for (const text of formats.toFolded(report, { ...options, byTrace: true }).values()) {
        assert.ok(!text.includes(`${path.sep}dist${path.sep}`));
      }

      const page = pageFrames(formats.toFlameGraphHtml(report, options));
      for (const frame of inSources) assert.ok(page.has(frame), `flame page has ${frame}`);

      const heapFrames = pprofFrames(formats.heapToPprof(heap, { sampleIntervalBytes: 512, sourceMaps }));
      assert.ok(heapFrames.has(`makeCarts ${pricing}:${LINES.makeCarts}`), [...heapFrames].filter((f) => f.includes('app')).join(', '));
      assert.ok(![...heapFrames].some((f) => f.includes(`${path.sep}dist${path.sep}`) || f.includes(`${path.sep}bundle${path.sep}`)));
    }
    // Both builds mapped; the mapper read each script and map once.
    assert.equal(mapper.counts.scriptsWithMap, 3, JSON.stringify(mapper.counts));
    assert.equal(mapper.counts.mapsBroken + mapper.counts.mapsMissing, 0);
    assert.ok(mapper.counts.framesMapped >= 6);

    // The same profiles without sourceMaps keep the compiled frames.
    const plain = pprofFrames(formats.toPprof(report));
    assert.ok([...plain].some((f) => f.startsWith('priceItems ') && f.includes(`${path.sep}dist${path.sep}pricing.js:`)));
    assert.ok([...plain].some((f) => f.startsWith('priceItems ') && f.includes(`${path.sep}bundle${path.sep}app.js:`)));
    assert.ok(![...plain].some((f) => f.includes('.ts:')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a broken, missing or unreadable map leaves the frames as they are, counted, and nothing throws', { timeout: 120000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'source-maps-broken-'));
  try {
    const app = buildApp(dir);
    const profiles = profileApp(app);
    const { heap } = profiles;
    const report = appOnly(profiles.report, dir);
    const before = pprofFrames(formats.toPprof(report));
    fs.writeFileSync(`${app.distPricing}.map`, '{"version":3,"sources":["x.ts"],"mappi');
    fs.rmSync(`${app.dist}.map`);
    // The bundle's inline map, cut short.
    const bundled = fs.readFileSync(app.bundle, 'utf8');
    fs.writeFileSync(app.bundle, `${bundled.slice(0, bundled.indexOf('base64,') + 20)}\n`);

    const mapper = formats.createSourceMapper();
    assert.deepEqual(pprofFrames(formats.toPprof(report, { sourceMaps: mapper })), before);
    assert.deepEqual(mapper.counts, { framesMapped: 0, framesUnmapped: 0, scriptsWithMap: 0, scriptsWithoutMap: 0, scriptsUnreadable: 0, mapsMissing: 1, mapsBroken: 2 });
    const cpu = cpuFrames(formats.toCpuProfile(report, { sourceMaps: true }));
    assert.ok([...cpu].some((f) => f.startsWith('priceItems ') && f.includes('/dist/pricing.js:')));
    assert.ok(formats.toFolded(report, { sourceMaps: mapper }).includes(`${path.sep}dist${path.sep}pricing.js:`));
    assert.ok(formats.toFlameGraphHtml(report, { sourceMaps: mapper }).includes('pricing.js'));
    assert.ok([...pprofFrames(formats.heapToPprof(heap, { sourceMaps: mapper }))].some((f) => f.startsWith('makeCarts ') && f.includes('pricing.js:')));

    // Scripts gone from disk count as unreadable.
    fs.rmSync(path.join(dir, 'dist'), { recursive: true });
    const gone = formats.createSourceMapper();
    formats.toPprof(report, { sourceMaps: gone });
    assert.ok(gone.counts.scriptsUnreadable >= 2, JSON.stringify(gone.counts));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('maps by hand: names from the map, a line without a column, sections, data URLs, a sourceRoot, and frames outside files', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'source-maps-hand-'));
  const { encode } = require('@jridgewell/sourcemap-codec');
  try {
    // A minified line: "function a(b){return b}function c(d){return d}",
    // with the original names on the identifiers before each "(".
    const code = 'function a(b){return b}function c(d){return d}';
    const mappings = encode([[[0, 0, 9, 0], [9, 0, 9, 9, 0], [10, 0, 9, 17], [11, 0, 9, 18], [23, 1, 2, 0], [32, 1, 2, 9, 1], [33, 1, 2, 19], [34, 1, 2, 20]]]);
    const map = { version: 3, sourceRoot: 'src', sources: ['price.ts', 'tax.ts'], names: ['computePrice', 'addTax'], mappings };
    const file = path.join(dir, 'min.js');
    fs.writeFileSync(file, `${code}\n//# sourceMappingURL=min.js.map\n`);
    fs.writeFileSync(`${file}.map`, JSON.stringify(map));
    const inline = path.join(dir, 'inline.js');
    fs.writeFileSync(inline, `${code}\n//# sourceMappingURL=data:application/json,${encodeURIComponent(JSON.stringify({ version: 3, sections: [{ offset: { line: 0, column: 0 }, map }] }))}\n`);
    // Text that only looks like the comment, inside the code, names no map.
    const quoted = path.join(dir, 'quoted.js');
    fs.writeFileSync(quoted, 'const s = `\r\n//# sourceMappingURL=elsewhere.map\r\n`;\r\nmodule.exports = s;\r\n');
    const mapper = formats.createSourceMapper();
    assert.equal(mapper.mapFrame(quoted, 'f', 1, 1), null);
    // The engine places a function at its "(" (1-based columns 11 and 34).
    assert.deepEqual(mapper.mapFrame(file, 'a', 1, 11), [path.join(dir, 'src', 'price.ts'), 'computePrice', 10, 18]);
    assert.deepEqual(mapper.mapFrame(file, 'c', 1, 34), [path.join(dir, 'src', 'tax.ts'), 'addTax', 3, 20]);
    assert.deepEqual(mapper.mapFrame(pathToFileURL(inline).href, 'c', 1, 34), [path.join(dir, 'src', 'tax.ts'), 'addTax', 3, 20]);
    // Without a column (heap frames) this line is two sources: left alone.
    assert.equal(mapper.mapFrame(file, 'a', 1, 0), null);
    // Past the mapped lines, and code outside any file.
    assert.equal(mapper.mapFrame(file, 'a', 7, 3), null);
    for (const name of ['unknown', '', 'node:internal/timers', 'evalmachine.<anonymous>', 'file:///does/not/exist.js']) {
      assert.equal(mapper.mapFrame(name, 'f', 1, 1), null, name);
    }
    assert.deepEqual(mapper.counts, { framesMapped: 3, framesUnmapped: 2, scriptsWithMap: 2, scriptsWithoutMap: 1, scriptsUnreadable: 1, mapsMissing: 0, mapsBroken: 0 });
    assert.throws(() => formats.toPprof({ startTimeNanos: '0', stacktraces: [] }, { sourceMaps: 'yes' }), TypeError);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('loading the converters does not load the map library; a conversion with sourceMaps does', () => {
  const script = `
    const formats = require(${JSON.stringify(path.join(root, 'formats'))});
    const loaded = () => Object.keys(require.cache).some((f) => f.includes('trace-mapping'));
    const report = { startTimeNanos: '0', stacktraces: [{ timestamp: '1', stacktrace: [[__filename, 'f', 1, 1]] }] };
    formats.toPprof(report);
    formats.toFlameGraphHtml(report);
    const before = loaded();
    formats.toPprof(report, { sourceMaps: true });
    console.log(JSON.stringify([before, loaded()]));`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'source-maps-lazy-'));
  try {
    // The script names a map, so the library is needed once it is read.
    const file = path.join(dir, 'lazy.js');
    fs.writeFileSync(file, `${script}\n//# sourceMappingURL=lazy.js.map\n`);
    fs.writeFileSync(`${file}.map`, JSON.stringify({ version: 3, sources: ['lazy.ts'], names: [], mappings: 'AAAA' }));
    const child = spawnSync(process.execPath, [file], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), [false, true]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
