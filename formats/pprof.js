'use strict';
// CPU reports to pprof: one location per frame, one function per name, file
// and line, samples merged per stack and labels. Ids are handed out only as
// samples reach them, so no location or function is left unreferenced.
const zlib = require('node:zlib');
const { Profile, StringTable, ValueType, Sample, Label, Location, Line, Function: PprofFunction } = require('pprof-format');
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { createIdReader, nanos, recordsOf, periodNanos, timeSpan } = require('./report');

// Writes the samples of one call tree into a Profile.
function createPprofWriter(tree, { sampleType, periodType, period, timeNanos, durationNanos }) {
  const strings = new StringTable();
  const profile = new Profile({
    sampleType: sampleType.map(([type, unit]) => new ValueType({ type: strings.dedup(type), unit: strings.dedup(unit) })),
    periodType: new ValueType({ type: strings.dedup(periodType[0]), unit: strings.dedup(periodType[1]) }),
    period,
    timeNanos,
    durationNanos,
    stringTable: strings,
  });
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
      profile.function.push(
        new PprofFunction({ id: fn, name: strings.dedup(name), systemName: strings.dedup(name), filename: strings.dedup(file), startLine: line }),
      );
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

  function label(key, value) {
    return new Label({ key: strings.dedup(key), str: strings.dedup(value) });
  }

  function addSample(node, values, labels) {
    profile.sample.push(new Sample({ locationId: stackIds(node), value: values, label: labels.map(([k, v]) => label(k, v)) }));
  }

  return { profile, addSample };
}

// options.samplingIntervalMicroseconds: the interval the run sampled at.
function toPprof(report, options = {}) {
  const tree = createCallTree();
  const period = periodNanos(report, options);
  // Samples with the same stack and the same ids merge into one. Keyed by
  // node, then by the id texts, which the id readers hand out as the same
  // strings with their hashes already computed.
  const merged = [];
  const byNode = new Map();
  const traceHex = createIdReader();
  const spanHex = createIdReader();
  for (const record of recordsOf(report)) {
    const node = addReportStack(tree, record.stacktrace || []);
    const trace = traceHex(record.traceId);
    const span = spanHex(record.spanId);
    let byTrace = byNode.get(node);
    if (byTrace === undefined) byNode.set(node, (byTrace = new Map()));
    let bySpan = byTrace.get(trace);
    if (bySpan === undefined) byTrace.set(trace, (bySpan = new Map()));
    const entry = bySpan.get(span);
    if (entry === undefined) {
      const added = { node, trace, span, count: 1 };
      bySpan.set(span, added);
      merged.push(added);
    } else entry.count++;
  }
  const { first, last } = timeSpan(report);
  const records = recordsOf(report);
  const writer = createPprofWriter(tree, {
    sampleType: [
      ['samples', 'count'],
      ['wall', 'nanoseconds'],
    ],
    periodType: ['wall', 'nanoseconds'],
    period,
    timeNanos: nanos(report && report.startTimeNanos),
    durationNanos: records.length === 0 ? 0n : last - first + period,
  });
  for (const { node, trace, span, count } of merged) {
    const labels = [];
    if (trace !== null) labels.push(['trace_id', trace]);
    if (span !== null) labels.push(['span_id', span]);
    writer.addSample(node, [count, BigInt(count) * period], labels);
  }
  return writer.profile;
}

// The gzip-compressed protobuf that pprof tools read.
function encodePprof(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { createPprofWriter, toPprof, encodePprof };
