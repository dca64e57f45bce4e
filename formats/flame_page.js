'use strict';
// A CPU report as one self-contained HTML page: a flame graph of the whole
// run, in which the unattributed share of every frame is marked, and one per
// trace. The renderer (flame_page_client.js) and the data are inlined, so the
// page needs no network.
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { splitByTrace, periodNanos } = require('./report');

// Sample counts per node of one call tree: each leaf's count is added to
// every node up to the root, once per distinct leaf rather than per sample.
function totalsOf(tree, leafCounts) {
  const totals = new Map();
  for (const [leaf, n] of leafCounts) {
    for (let node = leaf; node !== -1; node = tree.parents[node]) totals.set(node, (totals.get(node) || 0) + n);
  }
  return totals;
}

// Nested frames {n, f, l, v, u, c}: name, file, line, samples, unattributed
// samples, children by descending weight; nodes without samples are left out.
function nestedFrames(tree, totals, unattributed) {
  const build = (node) => {
    const kids = [];
    for (const c of tree.children[node]) if (totals.has(c)) kids.push(build(c));
    kids.sort((a, b) => b.v - a.v);
    const u = unattributed ? unattributed.get(node) || 0 : 0;
    if (node === ROOT) return { n: 'all', f: '', l: 0, v: totals.get(node) || 0, u, c: kids };
    const f = tree.frames[node];
    return { n: tree.names[f], f: tree.files[f], l: tree.lines[f], v: totals.get(node), u, c: kids };
  };
  return build(ROOT);
}

const count = (counts, key) => counts.set(key, (counts.get(key) || 0) + 1);

// One call tree for the run; per view (whole run, each trace in order of
// first appearance, then the unattributed samples) the counts per leaf.
function flameViews(report, labels) {
  const tree = createCallTree();
  const all = new Map();
  const groups = splitByTrace(report).map((group) => {
    const leaves = new Map();
    for (const record of group.report.stacktraces) {
      const leaf = addReportStack(tree, record.stacktrace || []);
      count(all, leaf);
      count(leaves, leaf);
    }
    return { group, leaves };
  });
  const none = groups.find(({ group }) => group.traceId === null);
  const unattributed = none ? totalsOf(tree, none.leaves) : new Map();
  const views = [{ id: 'all', title: 'Whole run', traceId: null, spans: [], tree: nestedFrames(tree, totalsOf(tree, all), unattributed) }];
  for (const { group, leaves } of groups) {
    const { traceId, spanIds } = group;
    const title = traceId === null ? 'Unattributed samples' : labels[traceId] ? String(labels[traceId]) : `Trace ${traceId}`;
    views.push({ id: traceId === null ? 'unattributed' : `trace-${traceId}`, title, traceId, spans: spanIds, tree: nestedFrames(tree, totalsOf(tree, leaves), null) });
  }
  return views;
}

let clientSource = null;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// options.title; options.traceLabels: {traceIdHex: 'POST /checkout'};
// options.samplingIntervalMicroseconds as for the other converters.
function toFlameGraphHtml(report, options = {}) {
  if (clientSource === null) clientSource = fs.readFileSync(path.join(__dirname, 'flame_page_client.js'), 'utf8');
  const views = flameViews(report, options.traceLabels || {});
  const data = {
    title: options.title || 'CPU profile',
    startTimeNanos: report && report.startTimeNanos !== undefined ? String(report.startTimeNanos) : '0',
    periodNanos: String(periodNanos(report, options)),
    views,
  };
  // "<" escaped so that no text in the data can end the script element.
  const json = JSON.stringify(data).replace(/</g, '\\u003c');
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'">
<title>${escapeHtml(data.title)}</title>
<style>
body { font: 13px system-ui, sans-serif; margin: 16px; color: #222; }
h1 { font-size: 18px; margin: 0 0 4px; }
#summary { color: #555; margin-bottom: 8px; }
#views { border-collapse: collapse; margin-bottom: 12px; }
#views td, #views th { padding: 2px 10px 2px 0; text-align: left; }
#views td.num { text-align: right; font-variant-numeric: tabular-nums; }
#views tr.view { cursor: pointer; }
#views tr.view:hover { background: #f3f3f3; }
#views tr.current { font-weight: 600; background: #fff3d6; }
#views tr.unattributed td:first-child::before { content: ""; display: inline-block; width: 10px; height: 10px; margin-right: 6px; background: #9aa0a6; }
#legend { margin: 6px 0; color: #555; }
#legend span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 10px; vertical-align: middle; }
#graph svg { display: block; }
#graph rect.frame { stroke: #fff; stroke-width: 0.5; cursor: pointer; }
#graph text { font: 11px ui-monospace, monospace; pointer-events: none; }
#detail { min-height: 1.4em; font-family: ui-monospace, monospace; color: #333; }
</style>
</head>
<body>
<h1 id="title"></h1>
<div id="summary"></div>
<table id="views"></table>
<div id="legend"></div>
<div id="detail"></div>
<div id="graph"></div>
<script id="profile-data" type="application/json">${json}</script>
<script>
${clientSource}
</script>
</body>
</html>
`;
}

module.exports = { toFlameGraphHtml };
