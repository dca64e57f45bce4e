'use strict';
// Where the native binary for the running node lives. Prebuilt binaries are
// named the way prebuildify writes them and node-gyp-build reads them:
// prebuilds/<platform>-<arch>/node.abi<NODE_MODULE_VERSION>.<libc>.node
const fs = require('fs');
const path = require('path');

function libc() {
  if (process.platform !== 'linux') return null;
  // The same test node-gyp-build makes: musl systems are told by this file.
  return fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
}

function prebuildName(abi = process.versions.modules, libcTag = libc()) {
  return ['node', `abi${abi}`, ...(libcTag ? [libcTag] : []), 'node'].join('.');
}

function prebuildPath(root, abi) {
  return path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, prebuildName(abi));
}

function localBuildDir(root) {
  return path.join(root, 'build', 'Release');
}

function localBuildPath(root) {
  return path.join(localBuildDir(root), 'metrics.node');
}

// The ABI the local build was made for, from the stamp that scripts/build.js writes.
function localBuildAbi(root) {
  try {
    return JSON.parse(fs.readFileSync(path.join(localBuildDir(root), 'abi.json'), 'utf8')).modules;
  } catch {
    return undefined;
  }
}

module.exports = { prebuildName, prebuildPath, localBuildPath, localBuildAbi };
