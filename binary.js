'use strict';
// Where the native binary for the running node lives, and the words for when
// none fits. Prebuilt binaries are named the way prebuildify writes them and
// node-gyp-build reads them:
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

function prebuildPath(root, abi, arch = process.arch) {
  return path.join(root, 'prebuilds', `${process.platform}-${arch}`, prebuildName(abi));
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

// The one command that builds the add-on from source, in a checkout or an
// installed copy alike (npm hands its own node-gyp to the script).
function buildCommand(root) {
  return `npm run build --prefix ${JSON.stringify(root)}`;
}

function system() {
  const tag = libc();
  return `${process.platform}-${process.arch}${tag ? ` (${tag})` : ''}`;
}

// What a build from source needs, with the install line for this system.
function toolchainNeeds() {
  const needs = 'a C++20 compiler, make, python3 and the xxHash headers';
  if (process.platform === 'darwin') return `${needs} (macOS: xcode-select --install; brew install xxhash)`;
  if (libc() === 'musl') return `${needs} (Alpine: apk add g++ make python3 xxhash-dev)`;
  return `${needs} (Debian/Ubuntu: apt-get install g++ make python3 libxxhash-dev; Fedora: dnf install gcc-c++ make python3 xxhash-devel)`;
}

// The prebuilds this copy of the package carries, as "linux-x64/node.abi137.glibc.node".
function shippedPrebuilds(root) {
  const dir = path.join(root, 'prebuilds');
  try {
    return fs
      .readdirSync(dir)
      .flatMap((target) => fs.readdirSync(path.join(dir, target)).map((file) => `${target}/${file}`))
      .sort();
  } catch {
    return [];
  }
}

// The prebuilds a copy carries, in short: "linux-x64 glibc ABI 115, 137; ...".
function shippedSummary(root) {
  const groups = new Map();
  for (const file of shippedPrebuilds(root)) {
    const m = /^([^/]+)\/node\.abi(\d+)\.(?:(\w+)\.)?node$/.exec(file);
    if (!m) continue;
    const key = m[3] ? `${m[1]} ${m[3]}` : m[1];
    groups.set(key, [...(groups.get(key) || []), m[2]]);
  }
  if (groups.size === 0) return 'none';
  return [...groups].map(([key, abis]) => `${key} ABI ${abis.join(', ')}`).join('; ');
}

// The few lines that explain why no binary fits this system and what to do.
function noBinaryLines(root) {
  return [
    `running Node ${process.version} (ABI ${process.versions.modules}) on ${system()}`,
    `no prebuilt binary fits: looked for ${prebuildPath(root)} (this copy has: ${shippedSummary(root)})`,
    `build one from source with: ${buildCommand(root)}`,
    `which needs ${toolchainNeeds()}`,
  ];
}

module.exports = {
  prebuildName,
  prebuildPath,
  localBuildPath,
  localBuildAbi,
  buildCommand,
  toolchainNeeds,
  shippedPrebuilds,
  noBinaryLines,
};
