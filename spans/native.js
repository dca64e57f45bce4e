'use strict';
// The add-on's profiling object, loaded on first need: requiring the span
// layers costs nothing, and a tracker given its own profiling object (tests)
// never loads the add-on at all.
const path = require('path');

const entry = path.join(__dirname, '..', 'index.js');
let profiling = null;

function addonProfiling() {
  if (profiling === null) profiling = require(entry).profiling;
  return profiling;
}

// The add-on's profiling object if something in this thread has loaded it
// already, else null; never loads it.
function loadedAddonProfiling() {
  if (profiling !== null) return profiling;
  const cached = require.cache[entry];
  return cached && cached.loaded && cached.exports && cached.exports.profiling ? cached.exports.profiling : null;
}

module.exports = { addonProfiling, loadedAddonProfiling };
