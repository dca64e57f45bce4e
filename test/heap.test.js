'use strict';
// The heap sampler is process-wide, so each test stops what it starts, and
// the one that needs a process that never sampled runs in a child of its
// own. On some Node versions a process that exits naturally with the sampler
// running crashes, hence the after() hook.
const test = require('node:test');
const { after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const inspector = require('node:inspector');
const { postSync } = require('./helpers/inspector_post');
const { spawnSync } = require('node:child_process');
const { median } = require('../bench/support/stats');
const { childJson } = require('./helpers/run_child');

const root = path.join(__dirname, '..');
const { profiling } = require(root);

const DEFAULT_INTERVAL = 131072;
const DEFAULT_DEPTH = 256;

const session = new inspector.Session();
session.connect();

after(() => {
  profiling.stopMemoryProfiling();
  session.disconnect();
});

// The engine's own view of the same sampler, for ground truth.
function inspectorProfile() {
  return postSync(session, 'HeapProfiler.getSamplingProfile').profile;
}

function inspectorNodes(profile) {
  const nodes = new Map();
  const stack = [[profile.head, null]];
  while (stack.length > 0) {
    const [node, parentId] = stack.pop();
    nodes.set(node.id, { node, parentId });
    for (const child of node.children) stack.push([child, node.id]);
  }
  return nodes;
}

function heapTestSite(count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push({ i, tag: [i] });
  return out;
}
const SITE_LINE =
  require('node:fs')
    .readFileSync(__filename, 'utf8')
    .split('\n')
    .findIndex((line) => line.startsWith('function heapTestSite(')) + 1;

function otherHeapTestSite(count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push({ j: i, other: [i, i] });
  return out;
}

function atDepth(depth, fn) {
  return depth <= 1 ? fn() : atDepth(depth - 1, fn);
}

function siteIds(profile, name) {
  const ids = new Set();
  for (const [id, node] of Object.entries(profile.treeMap)) {
    if (node.name === name) ids.add(Number(id));
  }
  return ids;
}

function siteSamples(profile, name) {
  const ids = siteIds(profile, name);
  return profile.samples.filter((s) => ids.has(s.nodeId));
}

function depthOf(treeMap, nodeId) {
  let depth = 0;
  for (let id = nodeId; treeMap[id] !== undefined; id = treeMap[id].parentId) depth++;
  return depth;
}

// For objects much smaller than the interval the engine scales each sample's
// count so that size x count comes out just above the interval, which makes
// the interval in use visible from JavaScript.
function measureRun(startArgs) {
  profiling.startMemoryProfiling(...startArgs);
  try {
    const kept = atDepth(300, () => heapTestSite(100000));
    const profile = profiling.collectHeapProfile();
    assert.notEqual(profile, null);
    const samples = siteSamples(profile, 'heapTestSite');
    assert.ok(samples.length > 0, 'no samples at the allocation site');
    void kept;
    return {
      interval: median(samples.map((s) => s.size)),
      depth: Math.max(...samples.map((s) => depthOf(profile.treeMap, s.nodeId))),
    };
  } finally {
    profiling.stopMemoryProfiling();
  }
}

function assertInterval(actual, expected, label) {
  assert.ok(
    actual >= expected && actual <= expected * 1.02,
    `${label}: sample bytes ${actual} do not match interval ${expected}`,
  );
}

test('the heap functions are exported last, in order, with length 0', () => {
  const names = Object.keys(profiling);
  assert.deepEqual(names.slice(-3), [
    'startMemoryProfiling',
    'collectHeapProfile',
    'stopMemoryProfiling',
  ]);
  for (const name of names.slice(-3)) assert.equal(profiling[name].length, 0);
});

test('collect is null before the first start, and stop before it does nothing', () => {
  const out = childJson(`
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    const first = profiling.collectHeapProfile();
    const stopped = profiling.stopMemoryProfiling();
    const second = profiling.collectHeapProfile();
    console.log(JSON.stringify({ first, stopped: typeof stopped, second }));
  `);
  assert.deepEqual(out, { first: null, stopped: 'undefined', second: null });
});

test('options: defaults unless a number is given, each read on its own', () => {
  const cases = [
    { label: 'no argument', args: [], interval: DEFAULT_INTERVAL, depth: DEFAULT_DEPTH },
    { label: 'a number', args: [4096], interval: DEFAULT_INTERVAL, depth: DEFAULT_DEPTH },
    {
      label: 'numeric string interval, no depth',
      args: [{ sampleIntervalBytes: '4096' }],
      interval: DEFAULT_INTERVAL,
      depth: DEFAULT_DEPTH,
    },
    { label: 'empty object', args: [{}], interval: DEFAULT_INTERVAL, depth: DEFAULT_DEPTH },
    { label: 'both given', args: [{ sampleIntervalBytes: 4096, maxStackDepth: 20 }], interval: 4096, depth: 20 },
    {
      label: 'throwing interval getter',
      args: [{ get sampleIntervalBytes() { throw new Error('boom'); }, maxStackDepth: 20 }],
      interval: DEFAULT_INTERVAL,
      depth: 20,
    },
    {
      label: 'throwing depth getter',
      args: [{ sampleIntervalBytes: 4096, get maxStackDepth() { throw new Error('boom'); } }],
      interval: 4096,
      depth: DEFAULT_DEPTH,
    },
    {
      label: 'Proxy whose get trap throws',
      args: [new Proxy({}, { get() { throw new Error('trap'); } })],
      interval: DEFAULT_INTERVAL,
      depth: DEFAULT_DEPTH,
    },
    { label: 'NaN interval', args: [{ sampleIntervalBytes: NaN }], interval: DEFAULT_INTERVAL, depth: DEFAULT_DEPTH },
  ];
  for (const c of cases) {
    const measured = measureRun(c.args);
    assertInterval(measured.interval, c.interval, c.label);
    assert.equal(measured.depth, c.depth, c.label);
  }
});

test('a second start reads no options and keeps the running sampler', () => {
  profiling.startMemoryProfiling();
  let reads = 0;
  try {
    profiling.startMemoryProfiling({
      get sampleIntervalBytes() {
        reads++;
        return 4096;
      },
    });
    assert.equal(reads, 0);
    const kept = heapTestSite(100000);
    const profile = profiling.collectHeapProfile();
    assertInterval(median(siteSamples(profile, 'heapTestSite').map((s) => s.size)), DEFAULT_INTERVAL, 'second start');
    void kept;
  } finally {
    profiling.stopMemoryProfiling();
  }
});

test('after stop collect is null, and a second stop is harmless', () => {
  profiling.startMemoryProfiling();
  assert.notEqual(profiling.collectHeapProfile(), null);
  profiling.stopMemoryProfiling();
  assert.equal(profiling.collectHeapProfile(), null);
  profiling.stopMemoryProfiling();
  assert.equal(profiling.collectHeapProfile(), null);
});

test('a start the engine refuses is retried by the next start', () => {
  postSync(session, 'HeapProfiler.startSampling', { samplingInterval: 8192 });
  try {
    profiling.startMemoryProfiling();
    assert.equal(profiling.collectHeapProfile(), null);
  } finally {
    postSync(session, 'HeapProfiler.stopSampling');
  }
  profiling.startMemoryProfiling();
  try {
    assert.notEqual(profiling.collectHeapProfile(), null);
  } finally {
    profiling.stopMemoryProfiling();
  }
});

test('result, node and sample objects have their keys in order', () => {
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  try {
    const kept = heapTestSite(10000);
    const before = Date.now();
    const profile = profiling.collectHeapProfile();
    const afterCall = Date.now();
    void kept;
    assert.deepEqual(Object.keys(profile), [
      'treeMap',
      'samples',
      'timestamp',
      'profilerCollectDuration',
      'profilerProcessingStepDuration',
    ]);
    assert.ok(Array.isArray(profile.samples) && profile.samples.length > 0);
    for (const sample of profile.samples) assert.deepEqual(Object.keys(sample), ['nodeId', 'size', 'count']);
    // Samples of one node and size are alike, yet each is an object of its own.
    assert.equal(new Set(profile.samples).size, profile.samples.length);
    const [first, second] = profile.samples;
    const secondSize = second.size;
    first.size = -1;
    assert.equal(second.size, secondSize);
    for (const node of Object.values(profile.treeMap)) {
      assert.deepEqual(Object.keys(node), ['name', 'scriptName', 'lineNumber', 'parentId']);
    }
    assert.ok(Number.isInteger(profile.timestamp));
    assert.ok(
      profile.timestamp >= before - 1 && profile.timestamp <= afterCall + 1,
      `timestamp ${profile.timestamp} outside [${before}, ${afterCall}]`,
    );
    for (const key of ['profilerCollectDuration', 'profilerProcessingStepDuration']) {
      assert.ok(Number.isInteger(profile[key]) && profile[key] >= 0, `${key} = ${profile[key]}`);
    }
  } finally {
    profiling.stopMemoryProfiling();
  }
});

// Two object sizes from one function, so one node: boxed numbers (16 bytes
// here) and three-field objects (48), whose samples at the default interval
// stand for the same bytes (16 x 8193 = 48 x 2731) but not the same count.
function twoSizesSite(count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(i + 0.5, { a: i, b: i, c: i });
  return out;
}

test('each sample carries the count of its own object size, also beside another size of the same bytes', () => {
  const N = 600000;
  profiling.startMemoryProfiling();
  let profile;
  let kept;
  try {
    kept = twoSizesSite(N);
    profile = profiling.collectHeapProfile();
  } finally {
    profiling.stopMemoryProfiling();
  }
  void kept;
  const site = siteIds(profile, 'twoSizesSite');
  let objects = 0;
  let samples = 0;
  for (const s of profile.samples) {
    if (!site.has(s.nodeId)) continue;
    assert.ok(Number.isInteger(s.count) && s.count >= 1 && Number.isInteger(s.size / s.count), JSON.stringify(s));
    // The engine's scaling for an object of that size, rounded.
    const size = s.size / s.count;
    assert.equal(s.count, Math.floor(1 / -Math.expm1(-size / DEFAULT_INTERVAL) + 0.5), JSON.stringify(s));
    // Small objects: the two made per step (the array's own growth is large).
    if (size <= 128) {
      objects += s.count;
      samples++;
    }
  }
  // The estimate of the 2N objects, from some 300 samples: within a fifth
  // (over three standard deviations), where counts taken from the other
  // size would put it a third low or far above.
  assert.ok(samples > 100, `${samples} samples`);
  assert.ok(objects > 2 * N * 0.8 && objects < 2 * N * 1.2, `${objects} objects estimated, ${2 * N} made`);
});

test('tree and samples match the engine profile', () => {
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  try {
    const kept = [heapTestSite(20000), atDepth(5, () => otherHeapTestSite(20000))];
    globalThis.gc(); // only live samples from here on, whatever collects next
    const truth = inspectorProfile();
    const profile = profiling.collectHeapProfile();
    void kept;

    const rootId = truth.head.id;
    assert.equal(profile.treeMap[rootId], undefined, 'the root has a key');
    for (const [id, node] of Object.entries(profile.treeMap)) {
      assert.ok(
        node.parentId === rootId || profile.treeMap[node.parentId] !== undefined,
        `node ${id} has unknown parent ${node.parentId}`,
      );
    }
    for (const child of truth.head.children) {
      if (profile.treeMap[child.id]) assert.equal(profile.treeMap[child.id].parentId, rootId);
    }
    for (const sample of profile.samples) {
      assert.ok(Object.hasOwn(profile.treeMap, sample.nodeId), `sample node ${sample.nodeId}`);
    }

    // Every node on the path to a live allocation site is as the engine has it.
    const nodes = inspectorNodes(truth);
    for (const name of ['heapTestSite', 'otherHeapTestSite']) {
      const ids = [...nodes.values()].filter((e) => e.node.callFrame.functionName === name);
      assert.ok(ids.length > 0, `${name} missing from the engine profile`);
      for (const { node } of ids) {
        for (let id = node.id; id !== rootId; id = nodes.get(id).parentId) {
          const expected = nodes.get(id);
          assert.deepEqual(profile.treeMap[id], {
            name: expected.node.callFrame.functionName,
            scriptName: expected.node.callFrame.url,
            lineNumber: expected.node.callFrame.lineNumber + 1,
            parentId: expected.parentId,
          });
        }
      }
      const siteNode = profile.treeMap[ids[0].node.id];
      assert.equal(siteNode.scriptName, __filename);
    }
    assert.equal(profile.treeMap[[...siteIds(profile, 'heapTestSite')][0]].lineNumber, SITE_LINE);

    // The first collect lists every sample, in the engine's order and size.
    const siteNodeIds = new Set(
      [...nodes.values()]
        .filter((e) => e.node.callFrame.functionName === 'heapTestSite')
        .map((e) => e.node.id),
    );
    const pick = (list) => list.filter((s) => siteNodeIds.has(s.nodeId)).map((s) => [s.nodeId, s.size]);
    assert.deepEqual(pick(profile.samples), pick(truth.samples));
  } finally {
    profiling.stopMemoryProfiling();
  }
});

// One collect, counted in a frame of its own: no stale reference to the
// result outlives the call, so its sampled objects die at the next gc().
function countListed(counts, slot, name) {
  const profile = profiling.collectHeapProfile();
  counts[2 * slot] = profile.samples.length;
  counts[2 * slot + 1] = siteSamples(profile, name).length;
}

test('a sample is listed only by the first collect whose profile holds it', () => {
  // A coarse interval: the engine's own occasional allocations (feedback,
  // maps) then seldom become samples of their own between two collects.
  profiling.startMemoryProfiling({ sampleIntervalBytes: 65536 });
  try {
    const kept = heapTestSite(200000);
    globalThis.gc(); // the site's outgrown array stores die here
    const truth = inspectorProfile();
    const nodes = inspectorNodes(truth);
    const atSite = truth.samples.filter(
      (s) => nodes.get(s.nodeId).node.callFrame.functionName === 'heapTestSite',
    ).length;
    const collects = 5;
    const counts = new Int32Array(2 * collects);
    for (let i = 0; i < collects; i++) {
      globalThis.gc();
      countListed(counts, i, 'heapTestSite');
    }
    const totals = counts.filter((_, i) => i % 2 === 0);
    const sites = counts.filter((_, i) => i % 2 === 1);
    assert.ok(atSite > 0);
    assert.deepEqual([...sites], [atSite, 0, 0, 0, 0]);
    // Nothing was allocated between the later collects, so they list
    // nothing; one clean pair is enough in case the engine itself allocated.
    assert.ok(totals.slice(1).includes(0), `later collects listed ${[...totals.slice(1)]}`);

    // New samples at another site are listed once, the old ones not again.
    const more = otherHeapTestSite(200000);
    const profile = profiling.collectHeapProfile();
    assert.equal(siteSamples(profile, 'heapTestSite').length, 0);
    assert.ok(siteSamples(profile, 'otherHeapTestSite').length > 0);
    void kept;
    void more;
  } finally {
    profiling.stopMemoryProfiling();
  }
});

test('a run started after stop reads its options and lists its own samples', () => {
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  let firstRunIds;
  try {
    const kept = heapTestSite(50000);
    firstRunIds = new Set(inspectorProfile().samples.map((s) => s.ordinal));
    assert.ok(profiling.collectHeapProfile().samples.length > 0);
    void kept;
  } finally {
    profiling.stopMemoryProfiling();
  }
  assert.equal(profiling.collectHeapProfile(), null);

  profiling.startMemoryProfiling({ sampleIntervalBytes: 2048 });
  try {
    const kept = otherHeapTestSite(5000);
    globalThis.gc();
    const truth = inspectorProfile();
    const nodes = inspectorNodes(truth);
    const truthSite = truth.samples.filter(
      (s) => nodes.get(s.nodeId).node.callFrame.functionName === 'otherHeapTestSite',
    );
    // The engine numbers each run's samples from 1 again: without a fresh
    // map these ids would pass for samples already listed.
    assert.ok(
      truthSite.some((s) => firstRunIds.has(s.ordinal)),
      'sample ids of the new run do not repeat the old run',
    );
    const profile = profiling.collectHeapProfile();
    const listed = siteSamples(profile, 'otherHeapTestSite');
    assert.equal(listed.length, truthSite.length);
    assertInterval(median(listed.map((s) => s.size)), 2048, 'restarted run');
    void kept;
  } finally {
    profiling.stopMemoryProfiling();
  }
});

// The inspector drives the same engine sampler: its stopSampling ends our
// run, and a startSampling after it begins another, whose sample and node ids
// start again from 1 and fall on ids that the previous collect listed.
function truthAt(name) {
  const truth = inspectorProfile();
  const nodes = inspectorNodes(truth);
  return truth.samples.filter((s) => nodes.get(s.nodeId).node.callFrame.functionName === name);
}

test('samples of a run the inspector restarted under us are all listed', () => {
  const cases = [
    { label: 'same interval', interval: 4096, restart: 4096, nullBetween: false },
    { label: 'another interval', interval: 4096, restart: 16384, nullBetween: false },
    { label: 'a collect while stopped', interval: 4096, restart: 4096, nullBetween: true },
  ];
  for (const c of cases) {
    profiling.startMemoryProfiling({ sampleIntervalBytes: c.interval });
    try {
      const old = atDepth(3, () => heapTestSite(100000));
      globalThis.gc();
      const listed = profiling.collectHeapProfile();
      assert.ok(siteSamples(listed, 'heapTestSite').length > 100, c.label);

      postSync(session, 'HeapProfiler.stopSampling');
      if (c.nullBetween) assert.equal(profiling.collectHeapProfile(), null, c.label);
      postSync(session, 'HeapProfiler.startSampling', { samplingInterval: c.restart });
      const fresh = atDepth(3, () => otherHeapTestSite(100000));
      globalThis.gc();
      const truth = truthAt('otherHeapTestSite');
      assert.ok(truth.length > 100, c.label);
      const profile = profiling.collectHeapProfile();
      assert.equal(siteSamples(profile, 'otherHeapTestSite').length, truth.length, c.label);
      // The new run is remembered like any other: nothing twice.
      globalThis.gc();
      assert.equal(siteSamples(profiling.collectHeapProfile(), 'otherHeapTestSite').length, 0, c.label);
      void old;
      void fresh;
    } finally {
      // Our stop ends whichever run the engine has; the inspector's own stop
      // then finds nothing to stop.
      profiling.stopMemoryProfiling();
      try {
        postSync(session, 'HeapProfiler.stopSampling');
      } catch {}
    }
  }
});

test('deep and wide allocation trees come out whole', () => {
  profiling.startMemoryProfiling({ sampleIntervalBytes: 256, maxStackDepth: 100000 });
  try {
    const wide = [];
    for (let i = 0; i < 300; i++) {
      // eslint-disable-next-line no-new-func -- 300 allocation sites, each a function of its own name
      wide.push(new Function('n', `return function wideSite${i}() { const a = []; for (let i = 0; i < n; i++) a.push({ i }); return a; }`)(200)());
    }
    const deep = atDepth(5000, () => heapTestSite(2000));
    const profile = profiling.collectHeapProfile();
    void wide;
    void deep;
    const wideNames = new Set(
      Object.values(profile.treeMap)
        .map((n) => n.name)
        .filter((n) => n.startsWith('wideSite')),
    );
    assert.ok(wideNames.size > 250, `only ${wideNames.size} wide sites`);
    const depths = siteSamples(profile, 'heapTestSite').map((s) => depthOf(profile.treeMap, s.nodeId));
    assert.ok(Math.max(...depths) > 5000, `deepest site at ${Math.max(...depths)}`);
  } finally {
    profiling.stopMemoryProfiling();
  }
});

test('a sample of more than 2^32 bytes reports its exact size', () => {
  // With a huge interval the engine takes its next sample after at most
  // 2^31 bytes, and scales that sample's count up to about the interval.
  const interval = 2 ** 40;
  profiling.startMemoryProfiling({ sampleIntervalBytes: interval });
  try {
    let found = [];
    for (let round = 0; round < 4096 && found.length === 0; round++) {
      const chunk = [];
      for (let i = 0; i < 8; i++) chunk.push(new Array(131072));
      found = profiling.collectHeapProfile().samples;
      void chunk;
    }
    assert.ok(found.length > 0, 'no sample after 4 GiB of allocation');
    for (const { size } of found) {
      assert.ok(Number.isSafeInteger(size), `size ${size}`);
      assert.ok(size >= interval && size < interval * 1.01, `size ${size}`);
    }
  } finally {
    profiling.stopMemoryProfiling();
  }
});

// Runs in a child: a crash there fails this test instead of the whole file,
// and the child's natural exit also catches a sampler left running unawares.
function hostileOptionsChild(modulePath, statsPath) {
  const { profiling: p } = require(modulePath);
  const { median } = require(statsPath);
  const thrower = () => {
    throw new Error('hostile');
  };
  const cases = [
    ['getter interval', { get sampleIntervalBytes() { return thrower(); } }],
    ['getter depth', { get maxStackDepth() { return thrower(); } }],
    ['get trap', new Proxy({}, { get: thrower })],
    ['every trap', new Proxy({}, { get: thrower, has: thrower, getOwnPropertyDescriptor: thrower, ownKeys: thrower })],
    ['revoked proxy', (() => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; })()],
    ['symbol argument', Symbol('x')],
    ['symbol values', { sampleIntervalBytes: Symbol('i'), maxStackDepth: Symbol('d') }],
    ['bigint values', { sampleIntervalBytes: 4096n, maxStackDepth: 8n }],
    ['boxed numbers', { sampleIntervalBytes: new Number(4096), maxStackDepth: new Number(8) }],
    ['valueOf objects', { sampleIntervalBytes: { valueOf: thrower }, maxStackDepth: { valueOf: thrower } }],
    ['null', null],
    ['function with options', Object.assign(() => {}, { sampleIntervalBytes: 8192 })],
    ['NaN', { sampleIntervalBytes: NaN, maxStackDepth: NaN }],
    ['zero', { sampleIntervalBytes: 0, maxStackDepth: 0 }],
    ['minus zero', { sampleIntervalBytes: -0, maxStackDepth: -0 }],
    ['fractions', { sampleIntervalBytes: 0.5, maxStackDepth: -0.5 }],
    ['infinities', { sampleIntervalBytes: Infinity, maxStackDepth: -Infinity }],
    ['minus infinity interval', { sampleIntervalBytes: -Infinity, maxStackDepth: Infinity }],
    ['negative', { sampleIntervalBytes: -1, maxStackDepth: -1 }],
    ['huge', { sampleIntervalBytes: 2 ** 64, maxStackDepth: 2 ** 31 }],
    ['max value', { sampleIntervalBytes: Number.MAX_VALUE, maxStackDepth: Number.MAX_VALUE }],
    ['min int64', { sampleIntervalBytes: -(2 ** 63), maxStackDepth: -(2 ** 31) }],
    ['getter starts a run', { get sampleIntervalBytes() { p.startMemoryProfiling(); return 4096; } }],
    ['getter stops and collects', { get sampleIntervalBytes() { p.stopMemoryProfiling(); p.collectHeapProfile(); return 4096; } }],
  ];
  const failures = [];
  const intervals = {};
  for (const [label, options] of cases) {
    try {
      p.startMemoryProfiling(options);
      const kept = [];
      for (let i = 0; i < 100000; i++) kept.push({ i });
      const profile = p.collectHeapProfile();
      if (profile === null || !Array.isArray(profile.samples)) failures.push(`${label}: collect gave ${profile}`);
      else intervals[label] = median(profile.samples.map((s) => s.size));
      p.stopMemoryProfiling();
      if (p.collectHeapProfile() !== null) failures.push(`${label}: sampler still reported after stop`);
    } catch (err) {
      failures.push(`${label}: threw ${err && err.message}`);
      p.stopMemoryProfiling();
    }
  }
  process.stdout.write(JSON.stringify({ intervals, failures }));
}

test('hostile options never throw, crash or leave the sampler running, and fall back to the defaults', () => {
  const child = spawnSync(process.execPath, ['-e', `(${hostileOptionsChild})(${JSON.stringify(root)}, ${JSON.stringify(require.resolve('../bench/support/stats'))})`], {
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(child.signal, null, `child died by ${child.signal}: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stdout);
  assert.deepEqual(report.failures, []);
  // Intervals of 2^31 bytes and more (negative ones wrap to them) sample
  // nothing in a few megabytes.
  const noSample = ['infinities', 'minus infinity interval', 'negative', 'huge', 'max value', 'min int64'];
  const given = { 'function with options': 8192, 'getter stops and collects': 4096 };
  for (const [label, interval] of Object.entries(report.intervals)) {
    if (noSample.includes(label)) assert.equal(interval, null, `${label}: sampled at ${interval}`);
    else assertInterval(interval, given[label] ?? DEFAULT_INTERVAL, label);
  }
});
