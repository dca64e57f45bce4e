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
    // Frame ids by name, then file, then position.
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
    // The report's frame array a node was first seen with (or null): one
    // load to compare a sample's frame with, where the node's own fields
    // would take four.
    nodeFrame: [null],
    // The last report stack added, and its nodes from the root down.
    lastStack: null,
    lastPath: new Int32Array(64),
    // Past a few children, a lookup by function name; children that share
    // a name are chained by sameName.
    childCount: [0],
    byName: [null],
    sameName: [-1],
  };
}

function nodeCount(tree) {
  return tree.parents.length;
}

function internFrame(tree, file, name, line, column) {
  let byFile = tree.frameIds.get(name);
  if (byFile === undefined) tree.frameIds.set(name, (byFile = new Map()));
  let byPosition = byFile.get(file);
  if (byPosition === undefined) byFile.set(file, (byPosition = new Map()));
  const position = Number.isInteger(line) && Number.isInteger(column) && column >= 0 && column < 1048576 ? line * 1048576 + column : `${line}:${column}`;
  let id = byPosition.get(position);
  if (id === undefined) {
    id = tree.names.length;
    tree.files.push(file);
    tree.names.push(name);
    tree.lines.push(line);
    tree.columns.push(column);
    byPosition.set(position, id);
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
  tree.nodeFrame.push(null);
  tree.childCount.push(0);
  tree.byName.push(null);
  tree.sameName.push(sameName);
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
    const name = tree.names[tree.frames[c]];
    tree.sameName[c] = byName.get(name) ?? -1;
    byName.set(name, c);
  }
}

// Lines and columns are compared before the texts: a number compare rejects
// most siblings without reading the report's strings.
function sameFrame(tree, c, file, name, line, column) {
  const f = tree.frames[c];
  return tree.lines[f] === line && tree.columns[f] === column && tree.names[f] === name && tree.files[f] === file;
}

// The child of node for this frame, made on first sight.
function childFor(tree, node, file, name, line, column) {
  let c = tree.lastTaken[node];
  if (c !== -1 && sameFrame(tree, c, file, name, line, column)) return c;
  const byName = tree.byName[node];
  let first = -1;
  if (byName === null) {
    for (c = tree.firstChild[node]; c !== -1 && !sameFrame(tree, c, file, name, line, column); c = tree.nextSibling[c]);
  } else {
    first = byName.get(name) ?? -1;
    for (c = first; c !== -1 && !sameFrame(tree, c, file, name, line, column); c = tree.sameName[c]);
  }
  if (c === -1) c = addChild(tree, node, file, name, line, column, first);
  tree.lastTaken[node] = c;
  return c;
}

// The values of a report frame are those of the frame a node was first seen
// with: then it is the node's frame, whatever its spelling.
const sameValues = (g, f) => g !== null && g[2] === f[2] && g[1] === f[1] && g[0] === f[0] && g[3] === f[3];

// The child of node for a report frame, made on first sight.
function childForFrame(tree, node, f) {
  const nodeFrame = tree.nodeFrame;
  if (tree.byName[node] === null) {
    for (let c = tree.firstChild[node]; c !== -1; c = tree.nextSibling[c]) {
      if (sameValues(nodeFrame[c], f)) {
        tree.lastTaken[node] = c;
        return c;
      }
    }
  }
  let file = f[0];
  let name = f[1];
  let line = f[2];
  let column = f[3];
  if (typeof file !== 'string') file = String(file);
  if (typeof name !== 'string') name = String(name);
  /* eslint-disable no-self-compare -- x !== x is the NaN test, here on the per-frame path */
  if (typeof line !== 'number' || line !== line) line = Number(line) || 0;
  if (typeof column !== 'number' || column !== column) column = Number(column) || 0;
  /* eslint-enable no-self-compare */
  const count = tree.parents.length;
  const c = childFor(tree, node, file, name, line, column);
  if (c === count) nodeFrame[c] = f;
  return c;
}

// A report stack is leaf first: [script, function, line, column] per frame.
// Returns the node of its leaf (the root for an empty stack). The report's
// own types pass through without a conversion call.
//
// Most samples repeat much of the stack of the sample before, so the nodes
// of the last stack added are kept by depth: while a frame holds the same
// values as the last stack's frame at that depth, its node is the last
// stack's node there, found without a lookup that waits on the one before.
// Past that, the child last gone down to from a node is tried before its
// other children. Any other spelling of a frame is found once converted.
function addReportStack(tree, stacktrace) {
  const last = tree.lastStack;
  const lastLength = last === null ? 0 : last.length;
  let path = tree.lastPath;
  if (path.length < stacktrace.length) path = tree.lastPath = growPath(path, stacktrace.length);
  const lastTaken = tree.lastTaken;
  const nodeFrame = tree.nodeFrame;
  let depth = 0;
  let k = stacktrace.length - 1;
  for (let j = lastLength - 1; k >= 0 && j >= 0; k--, j--, depth++) {
    const f = stacktrace[k];
    const g = last[j];
    if (g[2] !== f[2] || g[1] !== f[1] || g[0] !== f[0] || g[3] !== f[3]) break;
  }
  let node = depth === 0 ? ROOT : path[depth - 1];
  for (; k >= 0; k--, depth++) {
    const f = stacktrace[k];
    const c = lastTaken[node];
    node = c !== -1 && sameValues(nodeFrame[c], f) ? c : childForFrame(tree, node, f);
    path[depth] = node;
  }
  tree.lastStack = stacktrace;
  return node;
}

function growPath(path, length) {
  const grown = new Int32Array(Math.max(length, path.length * 2, 64));
  grown.set(path);
  return grown;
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
