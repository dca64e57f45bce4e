'use strict';
// One call tree that every converter reads: frames interned once, stacks
// merged from the root down. A tree node is a stack prefix, so the path from
// a node up to the root is the stack leaf first (pprof's order), and the
// nodes themselves are the tree Chrome's .cpuprofile wants. Nodes are made
// after their parents, so a parent's id is always below its children's, and
// walks in id order or back need no recursion at any depth.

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
    // Children in order of creation, as a list: first, next sibling, last.
    firstChild: [-1],
    nextSibling: [-1],
    lastChild: [-1],
    // The child last gone down to: consecutive samples mostly share their
    // stack, so it is the one to try first.
    lastTaken: [-1],
    // Past a few children, a lookup by function name; children that share
    // a name are chained by sameName.
    childCount: [0],
    byName: [null],
    sameName: [-1],
    // The node's frame fields again, one load each where children are compared.
    nodeLines: [-1],
    nodeColumns: [-1],
    nodeNames: [''],
    nodeFiles: [''],
  };
}

function nodeCount(tree) {
  return tree.parents.length;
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

// Past this many children, a node's children are looked up by name.
const SCAN_LIMIT = 8;

function addChild(tree, node, file, name, line, column, sameName) {
  const child = tree.parents.length;
  tree.parents.push(node);
  tree.frames.push(internFrame(tree, file, name, line, column));
  tree.firstChild.push(-1);
  tree.nextSibling.push(-1);
  tree.lastChild.push(-1);
  tree.lastTaken.push(-1);
  tree.childCount.push(0);
  tree.byName.push(null);
  tree.sameName.push(sameName);
  tree.nodeLines.push(line);
  tree.nodeColumns.push(column);
  tree.nodeNames.push(name);
  tree.nodeFiles.push(file);
  const last = tree.lastChild[node];
  if (last === -1) tree.firstChild[node] = child;
  else tree.nextSibling[last] = child;
  tree.lastChild[node] = child;
  const count = ++tree.childCount[node];
  const byName = tree.byName[node];
  if (byName !== null) byName.set(name, child);
  else if (count > SCAN_LIMIT) indexByName(tree, node);
  return child;
}

function indexByName(tree, node) {
  const byName = (tree.byName[node] = new Map());
  for (let c = tree.firstChild[node]; c !== -1; c = tree.nextSibling[c]) {
    const name = tree.nodeNames[c];
    tree.sameName[c] = byName.get(name) ?? -1;
    byName.set(name, c);
  }
}

// The child of node for this frame, made on first sight. Lines and columns
// are compared before the texts: a number compare rejects most siblings
// without reading the report's strings.
function childFor(tree, node, file, name, line, column) {
  const lines = tree.nodeLines;
  const columns = tree.nodeColumns;
  const names = tree.nodeNames;
  const files = tree.nodeFiles;
  let c = tree.lastTaken[node];
  if (c !== -1 && lines[c] === line && columns[c] === column && names[c] === name && files[c] === file) return c;
  const byName = tree.byName[node];
  let first = -1;
  if (byName === null) {
    for (c = tree.firstChild[node]; c !== -1; c = tree.nextSibling[c]) {
      if (lines[c] === line && columns[c] === column && names[c] === name && files[c] === file) break;
    }
  } else {
    first = byName.get(name) ?? -1;
    for (c = first; c !== -1; c = tree.sameName[c]) {
      if (lines[c] === line && columns[c] === column && files[c] === file) break;
    }
  }
  if (c === -1) c = addChild(tree, node, file, name, line, column, first);
  tree.lastTaken[node] = c;
  return c;
}

// A report stack is leaf first: [script, function, line, column] per frame.
// Returns the node of its leaf (the root for an empty stack). The report's
// own types pass through without a conversion call. The child taken last
// from each node is tried inline first: most samples repeat a stack seen
// just before, and then no other sibling is looked at.
function addReportStack(tree, stacktrace) {
  const lastTaken = tree.lastTaken;
  const lines = tree.nodeLines;
  const columns = tree.nodeColumns;
  const names = tree.nodeNames;
  const files = tree.nodeFiles;
  let node = ROOT;
  for (let k = stacktrace.length - 1; k >= 0; k--) {
    const f = stacktrace[k];
    let file = f[0];
    let name = f[1];
    let line = f[2];
    let column = f[3];
    if (typeof line !== 'number' || line !== line) line = Number(line) || 0;
    if (typeof column !== 'number' || column !== column) column = Number(column) || 0;
    const c = lastTaken[node];
    if (c !== -1 && lines[c] === line && columns[c] === column && names[c] === name && files[c] === file) {
      node = c;
      continue;
    }
    if (typeof file !== 'string') file = String(file);
    if (typeof name !== 'string') name = String(name);
    node = childFor(tree, node, file, name, line, column);
  }
  return node;
}

// The children of every node as arrays, in order of creation.
function childLists(tree) {
  const lists = new Array(tree.parents.length);
  for (let n = 0; n < lists.length; n++) {
    const kids = [];
    for (let c = tree.firstChild[n]; c !== -1; c = tree.nextSibling[c]) kids.push(c);
    lists[n] = kids;
  }
  return lists;
}

// The same tree with every frame replaced by mapFrame's answer (an array
// [file, name, line, column], or null to keep the frame). Frames that map
// alike under one parent become one node. Returns the new tree and, per
// node of the old one, its node in the new.
function mapCallTree(tree, mapFrame) {
  const mapped = createCallTree();
  const byFrame = new Array(tree.names.length);
  const nodeMap = new Int32Array(tree.parents.length);
  for (let n = 1; n < tree.parents.length; n++) {
    const f = tree.frames[n];
    let to = byFrame[f];
    if (to === undefined) {
      to = mapFrame(tree.files[f], tree.names[f], tree.lines[f], tree.columns[f]) || [tree.files[f], tree.names[f], tree.lines[f], tree.columns[f]];
      byFrame[f] = to;
    }
    nodeMap[n] = childFor(mapped, nodeMap[tree.parents[n]], to[0], to[1], to[2], to[3]);
  }
  return { tree: mapped, nodeMap };
}

module.exports = { ROOT, createCallTree, nodeCount, childFor, addReportStack, childLists, mapCallTree };
