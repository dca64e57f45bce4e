'use strict';
// CPU reports to folded stacks, one line per distinct stack, root first:
// "root;caller;leaf N", as flamegraph.pl, speedscope and inferno read them.
const { ROOT, createCallTree, addReportStack } = require('./call_tree');
const { recordsOf, splitByTrace } = require('./report');

// ";" separates frames and a line ends the record, so neither may appear in
// a frame; the count follows the last space, so trailing spaces go too.
function cleanFrame(text) {
  return text.replace(/[;\r\n]/g, '_').trimEnd();
}

function defaultFrameLabel(name, file, line) {
  return file === 'unknown' || file === '' ? name : `${name} (${file}:${line})`;
}

function foldOne(report, frameLabel) {
  const tree = createCallTree();
  const counts = new Map();
  for (const record of recordsOf(report)) {
    const node = addReportStack(tree, record.stacktrace || []);
    counts.set(node, (counts.get(node) || 0) + 1);
  }
  const texts = new Map();
  const textOf = (node) => {
    if (node === ROOT) return '';
    let text = texts.get(node);
    if (text === undefined) {
      const f = tree.frames[node];
      const own = cleanFrame(frameLabel(tree.names[f], tree.files[f], tree.lines[f], tree.columns[f]));
      const parent = tree.parents[node];
      text = parent === ROOT ? own : `${textOf(parent)};${own}`;
      texts.set(node, text);
    }
    return text;
  };
  let out = '';
  // A sample with no frames still counts, under a frame of its own.
  for (const [node, n] of counts) out += `${node === ROOT ? '(no frames)' : textOf(node)} ${n}\n`;
  return out;
}

// options.byTrace: a Map from trace id (hex) to its text, and "unattributed"
// for the samples without a trace. options.frameLabel(name, file, line,
// column) names a frame.
function toFolded(report, options = {}) {
  const frameLabel = options.frameLabel || defaultFrameLabel;
  if (!options.byTrace) return foldOne(report, frameLabel);
  const out = new Map();
  for (const group of splitByTrace(report)) out.set(group.traceId ?? 'unattributed', foldOne(group.report, frameLabel));
  return out;
}

module.exports = { toFolded, defaultFrameLabel };
