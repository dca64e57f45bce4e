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
    // Per node: its children in order of creation, and past a few
    // children a lookup by function name; children that share a name are
    // chained by sameName.
    children: [[]],
    byName: [null],
    sameName: [-1],
    // The node's frame fields again, one load each where children are compared.
    nodeLines: [-1],
    nodeColumns: [-1],
    nodeNames: [''],
    nodeFiles: [''],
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

// Most nodes have a few children: comparing their line first, then the
// texts, finds the child without hashing the report's fresh strings. Nodes
// with many children are looked up by name instead.
const SCAN_LIMIT = 8;

function sameFrame(tree, c, file, name, line, column) {
  return tree.nodeLines[c] === line && tree.nodeColumns[c] === column && tree.nodeNames[c] === name && tree.nodeFiles[c] === file;
}

// The child of node for this frame, made on first sight.
function childFor(tree, node, file, name, line, column) {
  const kids = tree.children[node];
  const byName = tree.byName[node];
  let first = -1;
  if (byName === null) {
    for (let i = 0; i < kids.length; i++) if (sameFrame(tree, kids[i], file, name, line, column)) return kids[i];
  } else {
    first = byName.get(name) ?? -1;
    for (let c = first; c !== -1; c = tree.sameName[c]) if (sameFrame(tree, c, file, name, line, column)) return c;
  }
  const child = tree.parents.length;
  tree.parents.push(node);
  tree.frames.push(internFrame(tree, file, name, line, column));
  tree.children.push([]);
  tree.byName.push(null);
  tree.sameName.push(first);
  tree.nodeLines.push(line);
  tree.nodeColumns.push(column);
  tree.nodeNames.push(name);
  tree.nodeFiles.push(file);
  kids.push(child);
  if (byName !== null) byName.set(name, child);
  else if (kids.length > SCAN_LIMIT) indexByName(tree, node);
  return child;
}

function indexByName(tree, node) {
  const byName = (tree.byName[node] = new Map());
  for (const c of tree.children[node]) {
    const name = tree.names[tree.frames[c]];
    tree.sameName[c] = byName.get(name) ?? -1;
    byName.set(name, c);
  }
}

// The report's own types pass through without a conversion call.
const text = (v) => (typeof v === 'string' ? v : String(v));
const whole = (v) => (typeof v === 'number' && !Number.isNaN(v) ? v : Number(v) || 0);

// A report stack is leaf first: [script, function, line, column] per frame.
// Returns the node of its leaf (the root for an empty stack).
function addReportStack(tree, stacktrace) {
  let node = ROOT;
  for (let k = stacktrace.length - 1; k >= 0; k--) {
    const f = stacktrace[k];
    node = childFor(tree, node, text(f[0]), text(f[1]), whole(f[2]), whole(f[3]));
  }
  return node;
}

module.exports = { ROOT, createCallTree, childFor, addReportStack };
