'use strict';
// Builds the benchmark-only no-op add-on the same way the module is built;
// `load()` builds it on first use, and again after a change of node ABI.
const fs = require('fs');
const path = require('path');
const { nodeGypRebuild } = require('../../scripts/build.js');

const binary = path.join(__dirname, 'build', 'Release', 'noop.node');
const source = path.join(__dirname, 'noop.cpp');
const stamp = path.join(__dirname, 'build', 'Release', 'abi.json');

function built() {
  try {
    return (
      fs.existsSync(binary) &&
      fs.statSync(binary).mtimeMs >= fs.statSync(source).mtimeMs &&
      JSON.parse(fs.readFileSync(stamp, 'utf8')).modules === process.versions.modules
    );
  } catch {
    return false;
  }
}

// Throws with node-gyp's exit status when the build fails.
function build() {
  nodeGypRebuild(__dirname);
  fs.writeFileSync(stamp, JSON.stringify({ modules: process.versions.modules }) + '\n');
}

function load() {
  if (!built()) build();
  return require(binary);
}

module.exports = { load };

if (require.main === module) build();
