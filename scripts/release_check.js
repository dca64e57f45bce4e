'use strict';
// npm runs this before `npm pack` and `npm publish` (prepack): it refuses
// unless the package carries a prebuild for every pinned Node and
// architecture that is newer than the sources, within the runtime floor, and
// loads (arm64 under qemu), so no tarball goes out source-only or half-built.
//   node scripts/release_check.js [--root DIR]
// For a local test tarball only, LOOPSCOPE_UNCHECKED_PACK=1 lets `npm pack`
// through with what is there; `npm publish` is always checked.
const path = require('path');
const { main, Refusal } = require('./spawn');
const { prebuildProblems } = require('./prebuild_check');
const { newestSource } = require('./build');

main(() => {
  const argv = process.argv.slice(2);
  const at = argv.indexOf('--root');
  const root = at === -1 ? path.join(__dirname, '..') : path.resolve(argv[at + 1]);
  const command = process.env.npm_command || 'pack';
  const problems = prebuildProblems(root, newestSource(root));
  if (problems.length === 0) {
    // stderr: `npm pack --json` prints its answer on stdout.
    console.error("loopscope-native release_check: every prebuild present, fresh and loading");
    return;
  }
  const unchecked = process.env.LOOPSCOPE_UNCHECKED_PACK === '1' && command !== 'publish';
  const lines = [
    `${unchecked ? 'packing anyway (LOOPSCOPE_UNCHECKED_PACK=1), not a release' : `refusing to ${command}`}: ` +
      'a release carries a loading prebuild for every pinned Node and architecture',
    ...problems,
  ];
  if (unchecked) {
    console.error(`loopscope-native release_check: ${lines.join('\n  ')}`);
    return;
  }
  lines.push(
    'build them with: npm run build:prebuilds (arm64 needs g++-aarch64-linux-gnu and qemu-user)',
    'for a local test tarball only: LOOPSCOPE_UNCHECKED_PACK=1 npm pack',
  );
  throw new Refusal(lines.join('\n  '));
});
