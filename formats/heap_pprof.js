'use strict';
// Heap profiles (collectHeapProfile) to pprof. Each collect lists only the
// samples that the previous one had not seen, so collects add up: their
// stacks are resolved against their own treeMap as they are added, and the
// accumulator keeps nothing of the collect itself.
const { createCallTree, childFor, ROOT } = require('./call_tree');
const { createPprofWriter } = require('./pprof');

const DEFAULT_SAMPLE_INTERVAL_BYTES = 131072;
// A broken parent chain (a cycle) must not hang the conversion.
const MAX_HEAP_DEPTH = 4096;

// options.sampleIntervalBytes: the interval given to startMemoryProfiling.
function createHeapAccumulator(options = {}) {
  const tree = createCallTree();
  // Per tree node: [objects, bytes].
  const totals = new Map();
  let firstMs = Infinity;
  let lastMs = -Infinity;

  function add(heapProfile) {
    if (!heapProfile || !Array.isArray(heapProfile.samples)) return;
    const treeMap = heapProfile.treeMap || {};
    if (typeof heapProfile.timestamp === 'number') {
      firstMs = Math.min(firstMs, heapProfile.timestamp);
      lastMs = Math.max(lastMs, heapProfile.timestamp);
    }
    const leafOf = new Map();
    for (const { nodeId, size } of heapProfile.samples) {
      let leaf = leafOf.get(nodeId);
      if (leaf === undefined) {
        const path = [];
        for (let id = nodeId, d = 0; Object.hasOwn(treeMap, id) && d < MAX_HEAP_DEPTH; d++) {
          path.push(treeMap[id]);
          id = treeMap[id].parentId;
        }
        leaf = ROOT;
        for (let k = path.length - 1; k >= 0; k--) {
          const n = path[k];
          leaf = childFor(tree, leaf, String(n.scriptName ?? ''), n.name ? String(n.name) : '(anonymous)', Number(n.lineNumber) || 0, 0);
        }
        leafOf.set(nodeId, leaf);
      }
      const total = totals.get(leaf);
      if (total === undefined) totals.set(leaf, [1, Number(size) || 0]);
      else {
        total[0]++;
        total[1] += Number(size) || 0;
      }
    }
  }

  function toPprof() {
    const interval = options.sampleIntervalBytes > 0 ? Math.round(options.sampleIntervalBytes) : DEFAULT_SAMPLE_INTERVAL_BYTES;
    const seen = firstMs !== Infinity;
    const writer = createPprofWriter(tree, {
      sampleType: [
        ['objects', 'count'],
        ['space', 'bytes'],
      ],
      periodType: ['space', 'bytes'],
      period: interval,
      timeNanos: seen ? BigInt(firstMs) * 1000000n : 0,
      durationNanos: seen ? BigInt(lastMs - firstMs) * 1000000n : 0,
    });
    for (const [node, [objects, bytes]] of totals) writer.addSample(node, [objects, bytes], []);
    return writer.profile;
  }

  return { add, toPprof };
}

// One heap profile, or several collects in order, as one pprof Profile.
function heapToPprof(heapProfiles, options) {
  const acc = createHeapAccumulator(options);
  for (const p of Array.isArray(heapProfiles) ? heapProfiles : [heapProfiles]) acc.add(p);
  return acc.toPprof();
}

module.exports = { createHeapAccumulator, heapToPprof, DEFAULT_SAMPLE_INTERVAL_BYTES };
