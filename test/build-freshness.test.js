'use strict';
// What the test run does before testing: rebuild a missing, foreign or stale
// local build, and refuse a stale prebuild, which it would load instead.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freshness } = require('../scripts/build');
const { prebuildPath, localBuildPath } = require('../binary');

const running = process.versions.modules;
const old = new Date('2026-01-01T00:00:00Z');
const edited = new Date('2026-01-01T12:00:00Z');
const newer = new Date('2026-01-02T00:00:00Z');

// A package with binding.gyp from `old`, one source `edited` later, and the
// binaries the case lists, each with its modification time; the local
// build's stamp records its ABI and sanitizers (absent: an older stamp).
function scratchRoot({ local, localAbi = running, localSanitize = '', prebuild }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'freshness-'));
  const put = (file, time) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
    fs.utimesSync(file, time, time);
  };
  put(path.join(dir, 'binding.gyp'), old);
  put(path.join(dir, 'src', 'native_ext', 'profiling', 'report.cpp'), edited);
  if (local) {
    put(localBuildPath(dir), local);
    const stamp = path.join(path.dirname(localBuildPath(dir)), 'abi.json');
    const record = { modules: localAbi };
    if (localSanitize !== null) record.sanitize = localSanitize;
    fs.writeFileSync(stamp, JSON.stringify(record));
  }
  if (prebuild) put(prebuildPath(dir), prebuild);
  return dir;
}

test('the test run rebuilds or refuses a binary older than a source or of other sanitizers', async (t) => {
  const cases = [
    { name: 'no binary at all', expect: 'rebuild' },
    { name: 'a local build newer than every source', local: newer, expect: 'fresh' },
    { name: 'a local build older than a source', local: old, expect: 'rebuild' },
    { name: 'a local build for another ABI', local: newer, localAbi: '1', expect: 'rebuild' },
    { name: 'a fresh prebuild beside a stale local build', local: old, prebuild: newer, expect: 'fresh' },
    {
      name: 'a stale prebuild beside a fresh local build',
      local: newer,
      prebuild: old,
      expect: /older than src\/native_ext\/profiling\/report\.cpp.*npm run build:prebuilds/,
    },
    // A sanitizer build loads only with the sanitizer's runtime preloaded.
    {
      name: 'a sanitizer build when none is asked for',
      local: newer,
      localSanitize: 'address,undefined',
      expect: 'rebuild',
    },
    { name: 'a plain build when sanitizers are asked for', local: newer, sanitize: 'address', expect: 'rebuild' },
    {
      name: 'a build with the sanitizers asked for',
      local: newer,
      localSanitize: 'address,undefined',
      sanitize: 'address,undefined',
      expect: 'fresh',
    },
    { name: 'a stamp that does not record sanitizers', local: newer, localSanitize: null, expect: 'rebuild' },
    {
      name: 'a fresh prebuild when sanitizers are asked for',
      local: newer,
      prebuild: newer,
      sanitize: 'address,undefined',
      expect: /NATIVE_EXT_SANITIZE is set.*delete prebuilds\//,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const dir = scratchRoot(c);
      try {
        const state = freshness(dir, c.sanitize || '');
        if (c.expect instanceof RegExp) assert.match(state, c.expect);
        else assert.equal(state, c.expect);
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
