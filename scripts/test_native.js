'use strict';
// Configures, builds and runs the GoogleTest suites of the engine-free layer.
//   node scripts/test_native.js [--build-only] [--bench] [--build-dir DIR] [-- cmake args...]
const path = require('path');
const os = require('os');
const { run, main, MissingTool, CommandFailed } = require('./spawn');

const root = path.join(__dirname, '..');
const jobs = String(Math.max(1, Math.min(8, os.cpus().length)));
const needs =
  'the native suites need cmake, GoogleTest (libgtest-dev) and the xxHash headers ' +
  '(libxxhash-dev); the JS suites need none of them, only the add-on (a prebuild or a ' +
  'build from source): npm run test:js';

function options(argv) {
  const dash = argv.indexOf('--');
  const own = dash === -1 ? argv : argv.slice(0, dash);
  const at = own.indexOf('--build-dir');
  return {
    buildOnly: own.includes('--build-only'),
    bench: own.includes('--bench'),
    buildDir: at === -1 ? path.join(root, 'build', 'native') : path.resolve(own[at + 1]),
    cmakeArgs: dash === -1 ? [] : argv.slice(dash + 1),
  };
}

main(() => {
  const { buildOnly, bench, buildDir, cmakeArgs } = options(process.argv.slice(2));
  // Always pass the option: CMake's cache would otherwise keep a sanitizer build.
  const extra = [`-DNATIVE_EXT_SANITIZE=${process.env.NATIVE_EXT_SANITIZE ? 'ON' : 'OFF'}`];
  if (bench) extra.push('-DNATIVE_EXT_BENCH=ON');
  try {
    run('cmake', ['-S', path.join(root, 'test', 'native'), '-B', buildDir, ...extra, ...cmakeArgs], {
      cwd: root,
      why: 'it builds the native tests',
    });
  } catch (err) {
    // CMake has said what it could not find (GoogleTest, xxhash.h); add what
    // runs without it.
    if (err instanceof MissingTool) err.message += `\n  ${needs}`;
    if (err instanceof CommandFailed) err.message = `configuring the native tests failed\n  ${needs}`;
    throw err;
  }
  run('cmake', ['--build', buildDir, '-j', jobs], { cwd: root });
  if (!buildOnly) {
    // A hung case fails in minutes instead of holding CI to its limit.
    run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs, '--timeout', '300'], {
      cwd: root,
    });
  }
});
