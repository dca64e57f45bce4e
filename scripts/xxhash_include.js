'use strict';
// Prints the directory that holds xxhash.h, for binding.gyp. The header is
// used inline, so nothing is linked; only the header has to be found.
const fs = require('fs');
const path = require('path');
const { run } = require('./spawn');

const MISSING =
  'xxhash.h not found: install the xxHash headers (Debian/Ubuntu: libxxhash-dev, Fedora: xxhash-devel, Homebrew: xxhash)';

function fromPkgConfig() {
  try {
    const out = run('pkg-config', ['--cflags-only-I', 'libxxhash'], { capture: true });
    return out
      .split(/\s+/)
      .filter((flag) => flag.startsWith('-I'))
      .map((flag) => flag.slice(2));
  } catch {
    return [];
  }
}

// XXHASH_INCLUDE_DIR first: a cross build points it at a folder that holds
// xxhash.h alone, so the host's /usr/include stays out of the target's search.
function findXxhashInclude() {
  const candidates = [
    ...(process.env.XXHASH_INCLUDE_DIR ? [process.env.XXHASH_INCLUDE_DIR] : []),
    ...fromPkgConfig(),
    '/usr/include',
    '/usr/local/include',
    '/opt/homebrew/include',
  ];
  return candidates.find((dir) => fs.existsSync(path.join(dir, 'xxhash.h'))) || null;
}

module.exports = { findXxhashInclude, MISSING };

if (require.main === module) {
  const dir = findXxhashInclude();
  if (!dir) {
    process.stderr.write(MISSING + '\n');
    process.exit(1);
  }
  process.stdout.write(dir + '\n');
}
