'use strict';
// A CPU report as one self-contained HTML page: traces grouped by a label
// (the route, the root span's name), groups ranked by samples, and a flame
// graph of the whole run, of a group or of one trace. The page carries one
// call tree for all of them and, per trace, the counts of its leaves, so its
// size grows with the distinct stacks and the traces, not with views. The
// renderer (flame_page_client.js) is inlined and allowed by its hash alone;
// names from the profile are data, never markup.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { createCallTree, addReportStack } = require('./call_tree');
const { createIdReader, recordsOf, periodNanos } = require('./report');
const { treeForOptions } = require('./source_maps');

const NO_LABEL = '(no label)';
const DEFAULT_LISTED_GROUPS = 50;

// traceLabels as a Map or a plain object, keyed by hex trace id in any case.
function labelLookup(traceLabels) {
  const labels = new Map();
  if (!traceLabels || typeof traceLabels !== 'object') return labels;
  const entries = traceLabels instanceof Map ? traceLabels.entries() : Object.entries(traceLabels);
  for (const [id, label] of entries) {
    if (label === undefined || label === null) continue;
    labels.set(String(id).toLowerCase(), String(label));
  }
  return labels;
}

// Per trace (in order of first appearance) its span ids and its samples per
// leaf; the same for the samples outside every span.
function collect(records, tree) {
  const traceIndex = new Map();
  const traces = [];
  const none = new Map();
  const traceHex = createIdReader();
  const spanHex = createIdReader();
  for (const record of records) {
    const leaf = addReportStack(tree, record.stacktrace || []);
    const id = traceHex(record.traceId);
    let leaves = none;
    if (id !== null) {
      let t = traceIndex.get(id);
      if (t === undefined) {
        t = traces.length;
        traceIndex.set(id, t);
        traces.push({ id, spans: [], spanSet: new Set(), leaves: new Map(), samples: 0 });
      }
      const trace = traces[t];
      const span = spanHex(record.spanId);
      if (span !== null && !trace.spanSet.has(span)) {
        trace.spanSet.add(span);
        trace.spans.push(span);
      }
      trace.samples++;
      leaves = trace.leaves;
    }
    leaves.set(leaf, (leaves.get(leaf) || 0) + 1);
  }
  return { traces, none };
}

// [leaf, count, leaf, count, ...] in the written tree's node ids.
function leafPairs(leaves, nodeMap) {
  if (nodeMap === null) {
    const out = [];
    for (const [leaf, n] of leaves) out.push(leaf, n);
    return out;
  }
  const merged = new Map();
  for (const [leaf, n] of leaves) {
    const to = nodeMap[leaf];
    merged.set(to, (merged.get(to) || 0) + n);
  }
  const out = [];
  for (const [leaf, n] of merged) out.push(leaf, n);
  return out;
}

// Groups by label, ranked by samples (then label); traces within a group
// ranked the same way.
function groupTraces(traces, labels) {
  const byLabel = new Map();
  traces.forEach((trace, index) => {
    const label = labels.get(trace.id) ?? NO_LABEL;
    let group = byLabel.get(label);
    if (group === undefined) byLabel.set(label, (group = { label, samples: 0, traces: [] }));
    group.samples += trace.samples;
    group.traces.push(index);
  });
  const groups = [...byLabel.values()];
  const bySamples = (a, b) => b.samples - a.samples || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0);
  groups.sort(bySamples);
  for (const g of groups) g.traces.sort((a, b) => traces[b].samples - traces[a].samples || a - b);
  return groups;
}

function pageData(report, options) {
  const records = recordsOf(report);
  const generated = createCallTree();
  const { traces, none } = collect(records, generated);
  const { tree, nodeMap } = treeForOptions(generated, options);
  const groups = groupTraces(traces, labelLookup(options.traceLabels));
  const groupOf = new Int32Array(traces.length);
  groups.forEach((g, gi) => g.traces.forEach((t) => (groupOf[t] = gi)));
  // Files once; nodes as parent and frame ids, parents always first.
  const fileIds = new Map();
  const frameFile = tree.files.map((f) => {
    let id = fileIds.get(f);
    if (id === undefined) fileIds.set(f, (id = fileIds.size));
    return id;
  });
  const listed = Number.isInteger(options.listedGroups) && options.listedGroups > 0 ? options.listedGroups : DEFAULT_LISTED_GROUPS;
  return {
    title: options.title ? String(options.title) : 'CPU profile',
    startTimeNanos: report && report.startTimeNanos !== undefined ? String(report.startTimeNanos) : '0',
    periodNanos: String(periodNanos(report, options)),
    samples: records.length,
    listedGroups: listed,
    files: [...fileIds.keys()],
    frames: { name: tree.names, file: frameFile, line: tree.lines },
    nodes: { parent: tree.parents, frame: tree.frames },
    groups: groups.map((g) => ({ label: g.label, samples: g.samples, traces: g.traces })),
    traces: traces.map((t, i) => ({ id: t.id, group: groupOf[i], samples: t.samples, spans: t.spans, leaves: leafPairs(t.leaves, nodeMap) })),
    unattributed: leafPairs(none, nodeMap),
  };
}

let client = null;

// The renderer's text and the hash the policy allows it by.
function clientScript() {
  if (client === null) {
    const source = `\n${fs.readFileSync(path.join(__dirname, 'flame_page_client.js'), 'utf8')}`;
    client = { source, hash: crypto.createHash('sha256').update(source).digest('base64') };
  }
  return client;
}

const STYLE = `
* { box-sizing: border-box; }
body { font: 13px system-ui, sans-serif; margin: 0; color: #222; }
header { display: flex; align-items: baseline; gap: 16px; padding: 8px 12px; border-bottom: 1px solid #ddd; }
h1 { font-size: 16px; margin: 0; white-space: nowrap; }
#summary { color: #555; flex: 1; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#search { width: 260px; font: inherit; padding: 2px 6px; }
#matches { color: #555; min-width: 12em; }
#layout { display: grid; grid-template-columns: 400px 1fr; height: calc(100vh - 42px); }
#side { overflow: auto; border-right: 1px solid #ddd; padding: 6px 8px; }
#main { overflow: auto; padding: 6px 12px; min-width: 0; }
#side h2 { font-size: 12px; text-transform: uppercase; color: #666; margin: 10px 0 4px; }
#side table { border-collapse: collapse; width: 100%; table-layout: fixed; }
#side td, #side th { padding: 1px 4px; text-align: left; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#side th { font-weight: 500; color: #666; }
#side td.num, #side th.num { text-align: right; font-variant-numeric: tabular-nums; width: 64px; }
#side tr.view { cursor: pointer; }
#side tr.view:hover { background: #f3f3f3; }
#side tr.current { font-weight: 600; background: #fff3d6; }
#side tr.unattributed td:first-child::before { content: ""; display: inline-block; width: 9px; height: 9px; margin-right: 5px; background: #9aa0a6; }
#side .note { color: #666; margin: 4px 0; }
#legend, #detail { color: #555; margin: 2px 0; min-height: 1.3em; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#detail { font-family: ui-monospace, monospace; color: #333; }
#legend .swatch { display: inline-block; width: 9px; height: 9px; margin: 0 4px; background: #9aa0a6; }
#graph svg { display: block; }
#graph rect.frame { stroke: #fff; stroke-width: 0.5; cursor: pointer; }
#graph rect.frame.match { fill: #d33ad3; }
#graph text { font: 11px ui-monospace, monospace; pointer-events: none; }
`;
const STYLE_HASH = crypto.createHash('sha256').update(STYLE).digest('base64');

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// options.title; options.traceLabels: a Map or object from hex trace id to
// a label such as 'POST /checkout'; options.samplingIntervalMicroseconds
// and options.sourceMaps as for the other converters.
function toFlameGraphHtml(report, options = {}) {
  const { source, hash } = clientScript();
  const data = pageData(report, options || {});
  // "<" escaped so that no text in the data can end the script element.
  const json = JSON.stringify(data).replace(/</g, '\\u003c');
  const policy = `default-src 'none'; script-src 'sha256-${hash}'; style-src 'sha256-${STYLE_HASH}'; base-uri 'none'; form-action 'none'`;
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="${policy}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(data.title)}</title>
<style>${STYLE}</style>
</head>
<body>
<header><h1 id="title"></h1><div id="summary"></div><input id="search" type="search" placeholder="Highlight frames by name" autocomplete="off"><span id="matches"></span></header>
<div id="layout">
<nav id="side"></nav>
<main id="main"><div id="legend"></div><div id="detail"></div><div id="graph"></div></main>
</div>
<script id="profile-data" type="application/json">${json}</script>
<script>${source}</script>
</body>
</html>
`;
}

module.exports = { toFlameGraphHtml, labelLookup };
