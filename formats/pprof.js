'use strict';
// CPU reports to pprof: one location per frame, one function per name, file
// and line, samples merged per stack and labels. Ids are handed out only as
// samples reach them, so no location or function is left unreferenced.
const zlib = require('node:zlib');
const { Profile, StringTable, ValueType, Sample, Label, Location, Line, Function: PprofFunction } = require('pprof-format');
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { createIdPairReader, recordsOf, periodNanos, decimalLess, nanos } = require('./report');
const { encodeProfile } = require('./pprof_encode');
const { treeForOptions } = require('./source_maps');

// Writes the samples of one call tree into a Profile.
function createPprofWriter(tree, { sampleType, periodType, period, timeNanos, durationNanos, defaultSampleType }) {
  const strings = new StringTable();
  const profile = new Profile({
    sampleType: sampleType.map(([type, unit]) => new ValueType({ type: strings.dedup(type), unit: strings.dedup(unit) })),
    periodType: new ValueType({ type: strings.dedup(periodType[0]), unit: strings.dedup(periodType[1]) }),
    period,
    timeNanos,
    durationNanos,
    stringTable: strings,
  });
  if (defaultSampleType !== undefined) profile.defaultSampleType = strings.dedup(defaultSampleType);
  const locationOfFrame = new Int32Array(tree.names.length);
  const functionIds = new Map();
  // Location ids from a node up to the root, cached per node.
  const stacks = new Map();

  function locationId(frame) {
    let id = locationOfFrame[frame];
    if (id !== 0) return id;
    const name = tree.names[frame];
    const file = tree.files[frame];
    const line = tree.lines[frame];
    const key = `${line}:${file}\n${name}`;
    let fn = functionIds.get(key);
    if (fn === undefined) {
      fn = profile.function.length + 1;
      functionIds.set(key, fn);
      const nameId = strings.dedup(name);
      profile.function.push(new PprofFunction({ id: fn, name: nameId, systemName: strings.dedup(name), filename: strings.dedup(file), startLine: line }));
    }
    id = profile.location.length + 1;
    profile.location.push(new Location({ id, line: [new Line({ functionId: fn, line, column: tree.columns[frame] })] }));
    locationOfFrame[frame] = id;
    return id;
  }

  function stackIds(node) {
    let ids = stacks.get(node);
    if (ids === undefined) {
      ids = [];
      for (let n = node; n !== ROOT; n = tree.parents[n]) ids.push(locationId(tree.frames[n]));
      stacks.set(node, ids);
    }
    return ids;
  }

  // labels: [key, text] pairs.
  function addSample(node, values, labels) {
    const locationIds = stackIds(node);
    const label = [];
    for (const [key, value] of labels) label.push(new Label({ key: strings.dedup(key), str: strings.dedup(value) }));
    profile.sample.push(new Sample({ locationId: locationIds, value: values, label }));
  }

  return { profile, addSample };
}

// Samples merged per (leaf node, trace, span), in order of first appearance.
function createMerger() {
  const nodes = [];
  const pairs = [];
  const counts = [];
  // The entry last added to per node; else a lookup per pair.
  const lastOfNode = [];
  const byPair = [];
  function add(node, pair, n) {
    let entry = lastOfNode[node];
    if (entry === undefined || pairs[entry] !== pair) {
      let map = byPair[pair];
      if (map === undefined) byPair[pair] = map = new Map();
      entry = map.get(node);
      if (entry === undefined) {
        entry = nodes.length;
        nodes.push(node);
        pairs.push(pair);
        counts.push(0);
        map.set(node, entry);
      }
      lastOfNode[node] = entry;
    }
    counts[entry] += n;
  }
  return { nodes, pairs, counts, add };
}

// Entries whose nodes map to one node become one, at the first's place.
function remapMerged(merged, nodeMap) {
  const out = createMerger();
  for (let i = 0; i < merged.nodes.length; i++) out.add(nodeMap[merged.nodes[i]], merged.pairs[i], merged.counts[i]);
  return out;
}

// options.samplingIntervalMicroseconds: the interval the run sampled at;
// options.sourceMaps: true, or a mapper from createSourceMapper.
function toPprof(report, options = {}) {
  const records = recordsOf(report);
  const generated = createCallTree();
  const period = periodNanos(report, options);
  const pairOf = createIdPairReader();
  const merged = createMerger();
  // Earliest and latest wall-clock time: the run's start and the latest
  // sample (a sample can be stamped a few microseconds before the start).
  let first = String(nanos(report && report.startTimeNanos));
  let last = first;
  for (let i = 0; i < records.length; i++) {
    const record = records[i];
    merged.add(addReportStack(generated, record.stacktrace || []), pairOf(record.traceId, record.spanId), 1);
    // Samples mostly come in time order: one compare for most of them.
    const t = typeof record.timestamp === 'string' ? record.timestamp : String(record.timestamp);
    if (decimalLess(last, t)) last = t;
    else if (decimalLess(t, first)) first = t;
  }
  const { tree, nodeMap } = treeForOptions(generated, options);
  const samples = nodeMap === null ? merged : remapMerged(merged, nodeMap);
  const writer = createPprofWriter(tree, {
    sampleType: [
      ['samples', 'count'],
      ['wall', 'nanoseconds'],
    ],
    periodType: ['wall', 'nanoseconds'],
    period,
    timeNanos: nanos(report && report.startTimeNanos),
    durationNanos: records.length === 0 ? 0n : nanos(last) - nanos(first) + period,
  });
  const labels = pairOf.labels;
  for (let i = 0; i < samples.nodes.length; i++) {
    const count = samples.counts[i];
    writer.addSample(samples.nodes[i], [count, BigInt(count) * period], labels[samples.pairs[i]]);
  }
  return writer.profile;
}

// The gzip-compressed protobuf that pprof tools read.
function encodePprof(profile) {
  return zlib.gzipSync(encodeProfile(profile));
}

module.exports = { createPprofWriter, toPprof, encodePprof };
