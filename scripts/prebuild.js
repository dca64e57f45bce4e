'use strict';
// Builds the prebuilt binaries that the package ships: one per pinned Node
// version (scripts/node_versions.txt), each compiled by that node against the
// headers of its npm package, into prebuilds/<platform>-<arch>/.
//   node scripts/prebuild.js            every pinned version
//   node scripts/prebuild.js 24.24.0    only these
// Each build runs in .cache/prebuild/abiNNN, so the local build is left alone.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { pinnedVersions, nodeBinDir } = require('./nodes');
const { prebuildPath } = require('../binary');

const root = path.join(__dirname, '..');

// Runs in the child, under the node the binary is for.
function buildHere(stage) {
  const { nodeGypRebuild } = require('./build');
  const status = nodeGypRebuild(stage);
  if (status !== 0) return status;
  const out = prebuildPath(root);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.copyFileSync(path.join(stage, 'build', 'Release', 'metrics.node'), out);
  // Symbols for debugging stay in the local build; the shipped copy is smaller.
  const strip = spawnSync('strip', ['--strip-debug', out], { stdio: 'inherit' });
  if (strip.error) console.error(`strip: ${strip.error.message}; ${out} keeps its debug symbols`);
  console.log(`prebuild: ${path.relative(root, out)} (${fs.statSync(out).size} bytes)`);
  return 0;
}

function stageFor(abi) {
  const stage = path.join(root, '.cache', 'prebuild', `abi${abi}`);
  fs.mkdirSync(stage, { recursive: true });
  // binding.gyp names its inputs relative to itself; nan resolves from the
  // root's node_modules above the stage.
  for (const name of ['binding.gyp', 'src', 'scripts']) {
    const link = path.join(stage, name);
    fs.rmSync(link, { recursive: true, force: true });
    fs.symlinkSync(path.join(root, name), link);
  }
  return stage;
}

function main(args) {
  if (args[0] === '--in') return buildHere(args[1]);
  const versions = args.length > 0 ? args : pinnedVersions();
  for (const version of versions) {
    const node = path.join(nodeBinDir(version), 'node');
    const abi = spawnSync(node, ['-p', 'process.versions.modules'], { encoding: 'utf8' }).stdout.trim();
    console.log(`\nprebuild: Node ${version} (ABI ${abi})`);
    const result = spawnSync(node, [__filename, '--in', stageFor(abi)], { stdio: 'inherit' });
    if (result.status !== 0) {
      console.error(`prebuild: the build for Node ${version} failed`);
      return 1;
    }
  }
  return 0;
}

process.exitCode = main(process.argv.slice(2));
