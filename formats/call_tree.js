'use strict';
// One call tree that every converter reads: frames interned once, stacks
// merged from the root down. A tree node is a stack prefix, so the path from
// a node up to the root is the stack leaf first (pprof's order), and the
// nodes themselves are the tree Chrome's .cpuprofile wants.

const ROOT = 0;

function createCallTree() {
  return {
    // Frame ids index these four arrays.
    files: [],
    names: [],
    lines: [],
    columns: [],
    frameIds: new Map(),
    // Node ids index these; node 0 is the root and has no frame.
    parents: [-1],
    frames: [-1],
    children: [null],
  };
}

function internFrame(tree, file, name, line, column) {
  const key = `${line}:${column}:${file}\n${name}`;
  let id = tree.frameIds.get(key);
  if (id === undefined) {
    id = tree.names.length;
    tree.files.push(file);
    tree.names.push(name);
    tree.lines.push(line);
    tree.columns.push(column);
    tree.frameIds.set(key, id);
  }
  return id;
}

function childOf(tree, node, frame) {
  let kids = tree.children[node];
  if (kids === null) kids = tree.children[node] = new Map();
  let child = kids.get(frame);
  if (child === undefined) {
    child = tree.parents.length;
    tree.parents.push(node);
    tree.frames.push(frame);
    tree.children.push(null);
    kids.set(frame, child);
  }
  return child;
}

// A report stack is leaf first: [script, function, line, column] per frame.
// Returns the node of its leaf (the root for an empty stack).
function addReportStack(tree, stacktrace) {
  let node = ROOT;
  for (let k = stacktrace.length - 1; k >= 0; k--) {
    const f = stacktrace[k];
    node = childOf(tree, node, internFrame(tree, String(f[0]), String(f[1]), Number(f[2]) || 0, Number(f[3]) || 0));
  }
  return node;
}

// Frame ids from a node up to the root, leaf first.
function stackOf(tree, node) {
  const out = [];
  for (let n = node; n !== ROOT; n = tree.parents[n]) out.push(tree.frames[n]);
  return out;
}

module.exports = { ROOT, createCallTree, internFrame, childOf, addReportStack, stackOf };
