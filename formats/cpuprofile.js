'use strict';
// CPU reports to Chrome's .cpuprofile JSON, which DevTools and speedscope
// open. Its positions are 0-based where the report's are 1-based, and -1
// where the engine had none. Times are microseconds.
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { nanos, recordsOf, timeSpan } = require('./report');

function toCpuProfile(report) {
  const tree = createCallTree();
  const records = recordsOf(report);
  const samples = records.map((r) => ({ node: addReportStack(tree, r.stacktrace || []), t: nanos(r.timestamp) }));
  // Records are not always in time order; the timeline must be.
  samples.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));

  const hitCount = new Uint32Array(tree.parents.length);
  for (const s of samples) hitCount[s.node]++;
  const scriptIds = new Map();
  const nodes = tree.parents.map((_, n) => {
    const children = tree.children[n].map((c) => c + 1);
    if (n === ROOT) {
      return { id: 1, callFrame: { functionName: '(root)', scriptId: '0', url: '', lineNumber: -1, columnNumber: -1 }, hitCount: hitCount[n], children };
    }
    const f = tree.frames[n];
    const url = tree.files[f];
    let scriptId = scriptIds.get(url);
    if (scriptId === undefined) scriptIds.set(url, (scriptId = String(scriptIds.size + 1)));
    return {
      id: n + 1,
      callFrame: {
        functionName: tree.names[f],
        scriptId,
        url,
        lineNumber: tree.lines[f] > 0 ? tree.lines[f] - 1 : -1,
        columnNumber: tree.columns[f] > 0 ? tree.columns[f] - 1 : -1,
      },
      hitCount: hitCount[n],
      children,
    };
  });

  const { first, last } = timeSpan(report);
  const timeDeltas = new Array(samples.length);
  // Deltas between whole microseconds, so that they add up to the span.
  let previous = first / 1000n;
  for (let i = 0; i < samples.length; i++) {
    const us = samples[i].t / 1000n;
    timeDeltas[i] = Number(us - previous);
    previous = us;
  }
  return {
    nodes,
    startTime: Number(first / 1000n),
    endTime: Number(last / 1000n),
    samples: samples.map((s) => s.node + 1),
    timeDeltas,
  };
}

module.exports = { toCpuProfile };
