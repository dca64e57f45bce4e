'use strict';
// Prints the directory that holds xxhash.h, for binding.gyp. The header is
// used inline, so nothing is linked; only the header has to be found.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const MISSING =
  'xxhash.h not found: install the xxHash headers (Debian/Ubuntu: libxxhash-dev, Fedora: xxhash-devel, Homebrew: xxhash)';

function fromPkgConfig() {
  try {
    const out = execFileSync('pkg-config', ['--cflags-only-I', 'libxxhash'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return out
      .split(/\s+/)
      .filter((flag) => flag.startsWith('-I'))
      .map((flag) => flag.slice(2));
  } catch {
    return [];
  }
}

function findXxhashInclude() {
  const candidates = [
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
