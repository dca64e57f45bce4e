'use strict';
// The package's install step. A prebuilt binary for this node that loads here
// needs nothing more; without one the add-on is built from source.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { prebuildPath } = require('../binary');
const { build } = require('./build');

const prebuild = prebuildPath(path.join(__dirname, '..'));
if (fs.existsSync(prebuild)) {
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(prebuild)})`], {
    encoding: 'utf8',
    stdio: ['ignore', 'ignore', 'pipe'],
    timeout: 60000,
  });
  if (probe.status === 0) process.exit(0);
  console.error(
    `loopscope-native: the prebuilt binary ${prebuild} does not load here; building from source\n` +
      probe.stderr,
  );
}
process.exitCode = build();
