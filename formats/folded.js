'use strict';
// CPU reports to folded stacks, one line per distinct stack, root first:
// "root;caller;leaf N", as flamegraph.pl, speedscope and inferno read them.
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { treeForOptions, withMapper } = require('./source_maps');
const { recordsOf, splitByTrace } = require('./report');

// ";" separates frames and a line ends the record, so neither may appear in
// a frame; the count follows the last space, so trailing spaces go too.
function cleanFrame(text) {
  return text.replace(/[;\r\n]/g, '_').trimEnd();
}

function defaultFrameLabel(name, file, line) {
  return file === 'unknown' || file === '' ? name : `${name} (${file}:${line})`;
}

function foldOne(report, frameLabel, options) {
  const generated = createCallTree();
  const leaves = new Map();
  for (const record of recordsOf(report)) {
    const node = addReportStack(generated, record.stacktrace || []);
    leaves.set(node, (leaves.get(node) || 0) + 1);
  }
  const { tree, nodeMap } = treeForOptions(generated, options);
  // Each frame's text once; each line walks up from its leaf, so no stack
  // depth costs call depth.
  const labels = new Array(tree.names.length);
  const labelOf = (f) => labels[f] ?? (labels[f] = cleanFrame(String(frameLabel(tree.names[f], tree.files[f], tree.lines[f], tree.columns[f]))));
  // A sample with no frames still counts, under a frame of its own. Frames
  // whose labels read alike make lines that read alike: one line each.
  const lines = new Map();
  const parts = [];
  for (const [leaf, n] of leaves) {
    const node = nodeMap === null ? leaf : nodeMap[leaf];
    let text = '(no frames)';
    if (node !== ROOT) {
      parts.length = 0;
      for (let at = node; at !== ROOT; at = tree.parents[at]) parts.push(labelOf(tree.frames[at]));
      text = parts.reverse().join(';');
    }
    lines.set(text, (lines.get(text) || 0) + n);
  }
  let out = '';
  for (const [text, n] of lines) out += `${text} ${n}\n`;
  return out;
}

// options.byTrace: a Map from trace id (hex) to its text, and "unattributed"
// for the samples without a trace. options.frameLabel(name, file, line,
// column) names a frame; options.sourceMaps as for the other converters.
function toFolded(report, options = {}) {
  const frameLabel = options.frameLabel || defaultFrameLabel;
  const maps = withMapper(options);
  if (!options.byTrace) return foldOne(report, frameLabel, maps);
  const out = new Map();
  for (const group of splitByTrace(report)) out.set(group.traceId ?? 'unattributed', foldOne(group.report, frameLabel, maps));
  return out;
}

module.exports = { toFolded, defaultFrameLabel };
