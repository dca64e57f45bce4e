'use strict';
// A CPU report as one self-contained HTML page: a flame graph of the whole
// run, in which the unattributed share of every frame is marked, and one per
// trace. The renderer (flame_page_client.js) and the data are inlined, so the
// page needs no network.
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { idHex, recordsOf, splitByTrace, periodNanos } = require('./report');

// Nested frames {n, f, l, v, u, c}: name, file, line, samples, unattributed
// samples, children by descending weight.
function flameTree(records) {
  const tree = createCallTree();
  const total = [0];
  const unattributed = [0];
  for (const record of records) {
    const node = addReportStack(tree, record.stacktrace || []);
    const none = idHex(record.traceId) === null ? 1 : 0;
    while (total.length < tree.parents.length) {
      total.push(0);
      unattributed.push(0);
    }
    // Every frame on the path counts the sample once.
    for (let n = node; n !== -1; n = tree.parents[n]) {
      total[n]++;
      unattributed[n] += none;
    }
  }
  const build = (n) => {
    const kids = tree.children[n] === null ? [] : [...tree.children[n].values()].map(build).sort((a, b) => b.v - a.v);
    if (n === ROOT) return { n: 'all', f: '', l: 0, v: total[n], u: unattributed[n], c: kids };
    const f = tree.frames[n];
    return { n: tree.names[f], f: tree.files[f], l: tree.lines[f], v: total[n], u: unattributed[n], c: kids };
  };
  return build(ROOT);
}

let clientSource = null;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// options.title; options.traceLabels: {traceIdHex: 'POST /checkout'};
// options.samplingIntervalMicroseconds as for the other converters.
function toFlameGraphHtml(report, options = {}) {
  if (clientSource === null) clientSource = fs.readFileSync(path.join(__dirname, 'flame_page_client.js'), 'utf8');
  const labels = options.traceLabels || {};
  const records = recordsOf(report);
  const views = [{ id: 'all', title: 'Whole run', traceId: null, spans: [], tree: flameTree(records) }];
  for (const group of splitByTrace(report)) {
    views.push(
      group.traceId === null
        ? { id: 'unattributed', title: 'Unattributed samples', traceId: null, spans: [], tree: flameTree(group.report.stacktraces) }
        : {
            id: `trace-${group.traceId}`,
            title: labels[group.traceId] ? `${labels[group.traceId]}` : `Trace ${group.traceId}`,
            traceId: group.traceId,
            spans: group.spanIds,
            tree: flameTree(group.report.stacktraces),
          },
    );
  }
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

module.exports = { toFlameGraphHtml, flameTree };
