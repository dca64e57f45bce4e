'use strict';
// Heap sampler demo: runs a small allocation workload, then prints the
// allocation sites that hold the most sampled bytes.
const path = require('node:path');

const SAMPLE_INTERVAL_BYTES = 4096;
const TOP_SITES = 8;

function buildRecords(count) {
  const records = [];
  for (let i = 0; i < count; i++) {
    records.push({ id: i, name: `user-${i}`, tags: ['a', 'b', String(i % 7)] });
  }
  return records;
}

function renderReport(records) {
  const lines = [];
  for (const r of records) lines.push(`${r.id}\t${r.name}\t${r.tags.join(',')}`);
  return lines.join('\n');
}

function parsePayloads(count) {
  const parsed = [];
  for (let i = 0; i < count; i++) {
    parsed.push(JSON.parse(`{"seq":${i},"values":[${i},${i + 1},${i + 2}],"ok":true}`));
  }
  return parsed;
}

function fillCache(count) {
  const cache = new Map();
  for (let i = 0; i < count; i++) cache.set(`key:${i}`, new Array(16).fill(i));
  return cache;
}

// Live objects are what the sampler reports, so the workload keeps its results.
function workload() {
  const records = buildRecords(60000);
  return {
    records,
    report: renderReport(records.slice(0, 20000)),
    payloads: parsePayloads(30000),
    cache: fillCache(20000),
  };
}

function describeLocation(node) {
  // Engine builtins such as Array.prototype.join have no script.
  if (!node.scriptName) return '(builtin)';
  let script = node.scriptName;
  if (path.isAbsolute(script)) {
    const relative = path.relative(process.cwd(), script);
    if (!relative.startsWith('..')) script = relative;
  }
  return `${script}:${node.lineNumber}`;
}

// Sums the sampled bytes per tree node: a node is one function at one call
// path, so the same function can appear once per path that allocated.
function topAllocationSites(profile, limit) {
  const bytesByNode = new Map();
  const samplesByNode = new Map();
  for (const { nodeId, size } of profile.samples) {
    bytesByNode.set(nodeId, (bytesByNode.get(nodeId) || 0) + size);
    samplesByNode.set(nodeId, (samplesByNode.get(nodeId) || 0) + 1);
  }
  return [...bytesByNode.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, limit)
    .map(([nodeId, bytes]) => {
      const node = profile.treeMap[nodeId];
      return {
        function: node.name || '(anonymous)',
        location: describeLocation(node),
        bytes,
        samples: samplesByNode.get(nodeId),
      };
    });
}

function formatBytes(bytes) {
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${bytes} B`;
}

function printTable(rows, totalBytes, write) {
  const header = { function: 'function', location: 'script:line', bytes: 'bytes', share: 'share' };
  const cells = rows.map((r) => ({
    function: r.function,
    location: r.location,
    bytes: formatBytes(r.bytes),
    share: `${((100 * r.bytes) / totalBytes).toFixed(1)}%`,
  }));
  const width = (key) => Math.max(header[key].length, ...cells.map((c) => c[key].length));
  const w = { function: width('function'), location: width('location'), bytes: width('bytes'), share: width('share') };
  const line = (c) =>
    `  ${c.function.padEnd(w.function)}  ${c.location.padEnd(w.location)}  ` +
    `${c.bytes.padStart(w.bytes)}  ${c.share.padStart(w.share)}`;
  write(line(header));
  write(`  ${'-'.repeat(w.function)}  ${'-'.repeat(w.location)}  ${'-'.repeat(w.bytes)}  ${'-'.repeat(w.share)}`);
  for (const c of cells) write(line(c));
}

// Starts the heap sampler, runs the workload, prints the top allocation sites
// and stops the sampler again. Returns the rows it printed and the profile
// with its interval and the time sampling began ({ rows, profile,
// sampleIntervalBytes, startTime }).
function runHeapDemo(native, { write = console.log } = {}) {
  const { profiling } = native;
  const startTime = Date.now();
  profiling.startMemoryProfiling({ sampleIntervalBytes: SAMPLE_INTERVAL_BYTES });
  let kept;
  let profile;
  try {
    kept = workload();
    if (typeof globalThis.gc === 'function') globalThis.gc();
    profile = profiling.collectHeapProfile();
  } finally {
    profiling.stopMemoryProfiling();
  }
  if (profile === null) {
    write('heap profile: the sampler did not start (is another heap profiler running?)');
    return { rows: [], profile: null, sampleIntervalBytes: SAMPLE_INTERVAL_BYTES, startTime };
  }
  const totalBytes = profile.samples.reduce((sum, s) => sum + s.size, 0);
  const rows = topAllocationSites(profile, TOP_SITES);
  write(
    `Heap: top allocation sites of live sampled memory ` +
      `(${profile.samples.length} samples, ${formatBytes(totalBytes)} estimated, ` +
      `interval ${SAMPLE_INTERVAL_BYTES} B, collected in ` +
      `${((profile.profilerCollectDuration + profile.profilerProcessingStepDuration) / 1e6).toFixed(2)} ms)`,
  );
  printTable(rows, totalBytes, write);
  void kept;
  return { rows, profile, sampleIntervalBytes: SAMPLE_INTERVAL_BYTES, startTime };
}

module.exports = { runHeapDemo };

if (require.main === module) {
  runHeapDemo(require('..'));
}
