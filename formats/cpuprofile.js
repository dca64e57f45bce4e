'use strict';
// CPU reports to Chrome's .cpuprofile JSON, which DevTools and speedscope
// open. Its positions are 0-based where the report's are 1-based, and -1
// where the engine had none. Times are microseconds. Scripts are named as
// Node's own profiles name them: a file path as a file:// URL, other names
// (node:internal/..., evalmachine) as they are, and code without a script
// with the url "" and the scriptId "0".
const { pathToFileURL } = require('node:url');
const { ROOT, createCallTree, addReportStack, childLists } = require('./call_tree');
const { nanos, recordsOf, timeSpan } = require('./report');
const { treeForOptions } = require('./source_maps');

const WINDOWS_PATH = /^(?:[A-Za-z]:[\\/]|\\\\)/;

function scriptUrl(file) {
  if (file === 'unknown' || file === '') return '';
  if (file.startsWith('/')) return pathToFileURL(file).href;
  if (WINDOWS_PATH.test(file)) return pathToFileURL(file, { windows: true }).href;
  return file;
}

function toCpuProfile(report, options = {}) {
  const generated = createCallTree();
  const records = recordsOf(report);
  const samples = new Array(records.length);
  for (let i = 0; i < records.length; i++) {
    samples[i] = { node: addReportStack(generated, records[i].stacktrace || []), t: nanos(records[i].timestamp) };
  }
  const { tree, nodeMap } = treeForOptions(generated, options);
  if (nodeMap !== null) for (const s of samples) s.node = nodeMap[s.node];
  // Records are not always in time order; the timeline must be.
  samples.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));

  const hitCount = new Uint32Array(tree.parents.length);
  for (const s of samples) hitCount[s.node]++;
  const children = childLists(tree);
  const urls = new Map();
  const scriptIds = new Map();
  let scripts = 0;
  const nodes = new Array(tree.parents.length);
  nodes[ROOT] = {
    id: 1,
    callFrame: { functionName: '(root)', scriptId: '0', url: '', lineNumber: -1, columnNumber: -1 },
    hitCount: hitCount[ROOT],
    children: children[ROOT].map((c) => c + 1),
  };
  for (let n = 1; n < nodes.length; n++) {
    const f = tree.frames[n];
    const file = tree.files[f];
    let url = urls.get(file);
    if (url === undefined) urls.set(file, (url = scriptUrl(file)));
    let scriptId = scriptIds.get(url);
    if (scriptId === undefined) scriptIds.set(url, (scriptId = url === '' ? '0' : String(++scripts)));
    nodes[n] = {
      id: n + 1,
      callFrame: {
        functionName: tree.names[f],
        scriptId,
        url,
        lineNumber: tree.lines[f] > 0 ? tree.lines[f] - 1 : -1,
        columnNumber: tree.columns[f] > 0 ? tree.columns[f] - 1 : -1,
      },
      hitCount: hitCount[n],
      children: children[n].map((c) => c + 1),
    };
  }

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

module.exports = { toCpuProfile, scriptUrl };
