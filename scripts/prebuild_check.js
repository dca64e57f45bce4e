'use strict';
// What a release must carry: a prebuild for every pinned Node and
// architecture, newer than every source, within the runtime floor, and loading
// in a node of its own architecture and ABI (arm64 ones under qemu).
const fs = require('fs');
const path = require('path');
const { run } = require('./spawn');
const { pinnedVersions, nodeBinDir, abiOf, arches } = require('./nodes');
const { checkFloor } = require('./glibc_floor');
const { arm64Node } = require('./qemu');
const { prebuildPath } = require('../binary');

// Every prebuild a release needs, as { version, arch, abi, file }.
function expectedPrebuilds(root, versions = pinnedVersions()) {
  return arches.flatMap((arch) =>
    versions.map((version) => {
      const abi = abiOf(nodeBinDir(version, arch));
      return { version, arch, abi, file: prebuildPath(root, abi, arch) };
    }),
  );
}

// Loads the binary in a node of its own architecture and ABI and reads the
// metrics once: a binary that links but does not load must not ship.
function checkLoads({ file, version, arch }) {
  const script = `require(${JSON.stringify(file)}).metrics.collect()`;
  const bin = nodeBinDir(version, arch);
  if (arch === process.arch) {
    run(path.join(bin, 'node'), ['-e', script], { capture: true });
  } else {
    const { cmd, args, env } = arm64Node(bin, ['-e', script]);
    run(cmd, args, { env, capture: true, timeout: 120000 });
  }
}

// What is wrong with the prebuilds under root, one line per binary.
function prebuildProblems(root, newestSource) {
  const problems = [];
  for (const p of expectedPrebuilds(root)) {
    const name = `${path.relative(root, p.file)} (Node ${p.version}, linux-${p.arch})`;
    if (!fs.existsSync(p.file)) {
      problems.push(`${name} is missing`);
      continue;
    }
    if (newestSource && fs.statSync(p.file).mtimeMs < newestSource.mtimeMs) {
      problems.push(`${name} is older than ${newestSource.file}`);
      continue;
    }
    try {
      checkFloor(p.file, p.arch);
      checkLoads(p);
    } catch (err) {
      problems.push(`${name}: ${err.message.split('\n').slice(0, 3).join(' ')}`);
    }
  }
  return problems;
}

module.exports = { expectedPrebuilds, checkLoads, prebuildProblems };
