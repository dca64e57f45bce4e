'use strict';
// Frames of compiled or bundled scripts named after the sources they came
// from. A script names its map with a //# sourceMappingURL= comment: a file
// beside it or an inline data: URL. Maps are read once per script and kept
// by the mapper; a script that cannot be read, a map that is missing or
// broken, and a frame the map has no position for leave the frame as it is,
// and each is counted. Nothing here throws for a bad file, and the map
// library is loaded on first use only.
const fs = require('node:fs');
const path = require('node:path');
const { fileURLToPath, pathToFileURL } = require('node:url');
const { mapCallTree } = require('./call_tree');

let traceMapping = null;
const library = () => traceMapping ?? (traceMapping = require('@jridgewell/trace-mapping'));

const WINDOWS_PATH = /^[A-Za-z]:[\\/]/;

// The file a frame's script name stands for, or null (node:internal, eval
// code, code without a script).
function scriptPath(name) {
  if (name.startsWith('file://')) {
    try {
      return fileURLToPath(name);
    } catch {
      return null;
    }
  }
  return path.isAbsolute(name) || WINDOWS_PATH.test(name) ? name : null;
}

// The sourceMappingURL comment that ends a script: only blank lines and
// other line comments may follow it, so a string in the code that merely
// holds the text is not taken for one.
const MAP_COMMENT = /^\s*(?:\/\/[#@]\s*sourceMappingURL=(\S+)\s*|\/\*[#@]\s*sourceMappingURL=(\S+?)\s*\*\/\s*)$/;

function mapUrlOf(text) {
  let end = text.length;
  while (end > 0) {
    const start = text.lastIndexOf('\n', end - 1) + 1;
    const line = text.slice(start, end);
    end = start - 1;
    if (line.trim() === '') continue;
    const m = MAP_COMMENT.exec(line);
    if (m !== null) return m[1] ?? m[2];
    if (!line.trimStart().startsWith('//')) return null;
  }
  return null;
}

function dataUrlText(url) {
  const comma = url.indexOf(',');
  if (comma === -1) throw new Error('data URL without data');
  const meta = url.slice(5, comma);
  const data = url.slice(comma + 1);
  return /;base64$/i.test(meta) ? Buffer.from(data, 'base64').toString('utf8') : decodeURIComponent(data);
}

function sourcePath(source) {
  if (source.startsWith('file://')) {
    try {
      return fileURLToPath(source);
    } catch {
      return source;
    }
  }
  return source;
}

function createCounts() {
  return {
    // Frames (each distinct file, function, line and column once).
    framesMapped: 0,
    framesUnmapped: 0,
    // Scripts, each once.
    scriptsWithMap: 0,
    scriptsWithoutMap: 0,
    scriptsUnreadable: 0,
    mapsMissing: 0,
    mapsBroken: 0,
  };
}

// options.readFile(path): the text of a script or map file (default:
// fs.readFileSync as UTF-8), for callers who keep their files elsewhere.
function createSourceMapper(options = {}) {
  const readFile = typeof options.readFile === 'function' ? options.readFile : (file) => fs.readFileSync(file, 'utf8');
  const counts = createCounts();
  // Per script name: the map's decoded lines, sources and names, or null.
  const scripts = new Map();
  const frames = new Map();

  function parse(text, mapFile) {
    const json = JSON.parse(text);
    if (json === null || typeof json !== 'object' || (json.version !== 3 && json.version !== '3')) throw new Error('not a version 3 source map');
    const { TraceMap, AnyMap, decodedMappings } = library();
    const map = Array.isArray(json.sections) ? new AnyMap(json, mapFile) : new TraceMap(json, mapFile);
    const lines = decodedMappings(map);
    if (!Array.isArray(lines)) throw new Error('no mappings');
    return { lines, sources: map.resolvedSources.map((s) => (s == null ? null : sourcePath(String(s)))), names: map.names || [] };
  }

  function load(name) {
    const file = scriptPath(name);
    if (file === null) return null;
    let text;
    try {
      text = String(readFile(file));
    } catch {
      counts.scriptsUnreadable++;
      return null;
    }
    const url = mapUrlOf(text);
    if (url === null) {
      counts.scriptsWithoutMap++;
      return null;
    }
    let mapText;
    let mapFile = file;
    try {
      if (url.startsWith('data:')) mapText = dataUrlText(url);
      else {
        const target = new URL(url, pathToFileURL(file));
        if (target.protocol !== 'file:') throw new Error('not a file');
        mapFile = fileURLToPath(target);
        mapText = String(readFile(mapFile));
      }
    } catch {
      counts.mapsMissing++;
      return null;
    }
    try {
      const map = parse(mapText, mapFile);
      counts.scriptsWithMap++;
      return map;
    } catch {
      counts.mapsBroken++;
      return null;
    }
  }

  function scriptMap(name) {
    let map = scripts.get(name);
    if (map === undefined) {
      map = load(name);
      scripts.set(name, map);
    }
    return map;
  }

  // Index of the last segment at or before column, or -1.
  function segmentAt(segments, column) {
    let lo = 0;
    let hi = segments.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (segments[mid][0] <= column) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found;
  }

  function lookUp(map, name, line, column) {
    const segments = line >= 1 ? map.lines[line - 1] : undefined;
    if (!segments || segments.length === 0) return null;
    let seg;
    let mappedName = name;
    if (column >= 1) {
      const at = segmentAt(segments, column - 1);
      if (at === -1) return null;
      seg = segments[at];
      if (seg.length < 4) return null;
      // The engine places a function at its parameter list; the name, if
      // the map has one, sits on the token just before.
      const prev = at > 0 ? segments[at - 1] : null;
      if (seg.length >= 5) mappedName = map.names[seg[4]] ?? name;
      else if (prev !== null && prev.length >= 5 && prev[1] === seg[1] && prev[2] === seg[2]) mappedName = map.names[prev[4]] ?? name;
    } else {
      // Without a column (heap frames), a line maps only where all of it
      // comes from one line of one source.
      for (const s of segments) {
        if (s.length < 4) continue;
        if (seg === undefined) seg = s;
        else if (s[1] !== seg[1] || s[2] !== seg[2]) return null;
      }
      if (seg === undefined) return null;
    }
    const source = map.sources[seg[1]];
    if (source == null) return null;
    return [source, String(mappedName), seg[2] + 1, column >= 1 ? seg[3] + 1 : 0];
  }

  // [file, name, line, column] where the frame came from, or null to keep it.
  function mapFrame(file, name, line, column) {
    const key = `${line}:${column}:${file}\n${name}`;
    let out = frames.get(key);
    if (out !== undefined) return out;
    out = null;
    const map = typeof file === 'string' && file !== '' && file !== 'unknown' ? scriptMap(file) : null;
    if (map !== null) {
      try {
        out = lookUp(map, name, line, column);
      } catch {
        out = null;
      }
      if (out === null) counts.framesUnmapped++;
      else counts.framesMapped++;
    }
    frames.set(key, out);
    return out;
  }

  return { mapFrame, counts };
}

function mapperOf(sourceMaps) {
  if (sourceMaps === undefined || sourceMaps === null || sourceMaps === false) return null;
  if (sourceMaps === true) return createSourceMapper();
  if (typeof sourceMaps === 'object' && typeof sourceMaps.mapFrame === 'function') return sourceMaps;
  throw new TypeError('sourceMaps: expected true, false or a mapper from createSourceMapper()');
}

// Options with one mapper for every tree of one call.
function withMapper(options) {
  if (!options || options.sourceMaps !== true) return options || {};
  return { ...options, sourceMaps: createSourceMapper() };
}

// The tree a converter writes: the one it built, or the same one mapped to
// the sources. nodeMap is null when nothing was mapped.
function treeForOptions(tree, options) {
  const mapper = mapperOf(options && options.sourceMaps);
  if (mapper === null) return { tree, nodeMap: null };
  return mapCallTree(tree, (file, name, line, column) => mapper.mapFrame(file, name, line, column));
}

module.exports = { createSourceMapper, treeForOptions, withMapper, mapperOf };
