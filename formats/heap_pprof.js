'use strict';
// Heap profiles (collectHeapProfile) to pprof.
//
// What the samples can say. The engine keeps a sample while its object lives
// and drops it when the object is collected, and each collect lists only the
// samples the previous collect did not see. So the samples of one collect
// are the objects allocated since the previous collect (or since sampling
// began) that are still live at this one: new and in use. The first collect
// after sampling began therefore lists the whole in-use heap (of objects
// allocated since then), as Go's inuse_* does. Collects after it cannot give
// the in-use heap: an object they listed before is not listed again, and
// nothing says when it dies. Nor can any collect give what was allocated:
// an object that dies before the next collect is never listed. Summed over
// collects, the samples are the objects that lived from their allocation at
// least to the next collect. The sample types are named for that:
// new_inuse_objects and new_inuse_space.
//
// Both are estimates scaled the same way: each sample stands for `count`
// objects of its size (the engine's scaling for its sampling interval), and
// `size` is those objects' bytes. Collects are resolved against their own
// treeMap as they are added, and the accumulator keeps nothing of them.
const { createCallTree, childFor, ROOT } = require('./call_tree');
const { createPprofWriter } = require('./pprof');
const { treeForOptions } = require('./source_maps');

const DEFAULT_SAMPLE_INTERVAL_BYTES = 131072;

function millis(time) {
  if (time instanceof Date) return time.getTime();
  return typeof time === 'number' && Number.isFinite(time) ? time : undefined;
}

// Exact for whole milliseconds, which a double times 1e6 is not.
const nanosOf = (ms) => BigInt(Math.floor(ms)) * 1000000n + BigInt(Math.round((ms - Math.floor(ms)) * 1e6));

const frameName = (n) => (n.name ? String(n.name) : '(anonymous)');

// options.sampleIntervalBytes: the interval given to startMemoryProfiling;
// options.startTime (ms since the epoch, or a Date): when sampling began,
// by default when the accumulator was made (or the first collect, if that
// was earlier); options.sourceMaps as for the CPU converters.
function createHeapAccumulator(options = {}) {
  const interval = options.sampleIntervalBytes > 0 ? Math.round(options.sampleIntervalBytes) : DEFAULT_SAMPLE_INTERVAL_BYTES;
  const tree = createCallTree();
  // Per tree node: objects and bytes.
  const objects = new Map();
  const bytes = new Map();
  let startMs = millis(options.startTime) ?? Date.now();
  let lastMs = -Infinity;

  // The tree node of a treeMap node: its ancestors first, up to one already
  // placed, without recursion. A chain longer than the map (a cycle) ends
  // at the root.
  function placeAll(treeMap, placed, nodeId) {
    const chain = [];
    let limit = -1;
    let id = nodeId;
    while (!placed.has(id)) {
      if (!Object.hasOwn(treeMap, id)) {
        placed.set(id, ROOT);
        break;
      }
      chain.push(id);
      if (limit === -1 && chain.length > 4096) limit = Object.keys(treeMap).length;
      if (limit !== -1 && chain.length > limit) {
        placed.set(id, ROOT);
        break;
      }
      id = treeMap[id].parentId;
    }
    let parent = placed.get(id);
    for (let k = chain.length - 1; k >= 0; k--) {
      const n = treeMap[chain[k]];
      parent = childFor(tree, parent, String(n.scriptName ?? ''), frameName(n), Number(n.lineNumber) || 0, 0);
      placed.set(chain[k], parent);
    }
    return parent;
  }

  function add(heapProfile) {
    if (!heapProfile || !Array.isArray(heapProfile.samples)) return;
    const treeMap = heapProfile.treeMap || {};
    const at = millis(heapProfile.timestamp);
    if (at !== undefined) {
      startMs = Math.min(startMs, at);
      lastMs = Math.max(lastMs, at);
    }
    const placed = new Map();
    for (const sample of heapProfile.samples) {
      const { nodeId } = sample;
      const size = Number(sample.size) || 0;
      // A profile without counts (an older module) reads as one object per sample.
      const count = typeof sample.count === 'number' && sample.count >= 0 ? sample.count : 1;
      const leaf = placed.get(nodeId) ?? placeAll(treeMap, placed, nodeId);
      objects.set(leaf, (objects.get(leaf) || 0) + count);
      bytes.set(leaf, (bytes.get(leaf) || 0) + size);
    }
  }

  function toPprof() {
    const seen = lastMs !== -Infinity;
    const { tree: out, nodeMap } = treeForOptions(tree, options);
    const writer = createPprofWriter(out, {
      sampleType: [
        ['new_inuse_objects', 'count'],
        ['new_inuse_space', 'bytes'],
      ],
      periodType: ['space', 'bytes'],
      period: interval,
      timeNanos: seen ? nanosOf(startMs) : 0,
      durationNanos: seen ? nanosOf(lastMs) - nanosOf(startMs) : 0,
      defaultSampleType: 'new_inuse_space',
    });
    if (nodeMap === null) {
      for (const [node, n] of objects) writer.addSample(node, [n, bytes.get(node)], []);
    } else {
      const mappedObjects = new Map();
      const mappedBytes = new Map();
      for (const [node, n] of objects) {
        const to = nodeMap[node];
        mappedObjects.set(to, (mappedObjects.get(to) || 0) + n);
        mappedBytes.set(to, (mappedBytes.get(to) || 0) + bytes.get(node));
      }
      for (const [node, n] of mappedObjects) writer.addSample(node, [n, mappedBytes.get(node)], []);
    }
    return writer.profile;
  }

  return { add, toPprof };
}

// One heap profile, or several collects in order, as one pprof Profile.
// Without options.startTime the profiled time starts at the first collect.
function heapToPprof(heapProfiles, options = {}) {
  const acc = createHeapAccumulator(options);
  for (const p of Array.isArray(heapProfiles) ? heapProfiles : [heapProfiles]) acc.add(p);
  return acc.toPprof();
}

module.exports = { createHeapAccumulator, heapToPprof, DEFAULT_SAMPLE_INTERVAL_BYTES };
