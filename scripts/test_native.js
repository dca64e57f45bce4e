'use strict';
// Configures, builds and runs the GoogleTest suites of the engine-free layer.
const path = require('path');
const os = require('os');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build', 'native');
const jobs = String(Math.max(1, Math.min(8, os.cpus().length)));

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status || 1);
}

const extra = [];
// Always pass the option: CMake's cache would otherwise keep a sanitizer build.
extra.push(`-DNATIVE_EXT_SANITIZE=${process.env.NATIVE_EXT_SANITIZE ? 'ON' : 'OFF'}`);
if (process.argv.includes('--bench')) extra.push('-DNATIVE_EXT_BENCH=ON');
run('cmake', ['-S', path.join(root, 'test', 'native'), '-B', buildDir, ...extra]);
run('cmake', ['--build', buildDir, '-j', jobs]);
if (!process.argv.includes('--build-only')) {
  // A hung case fails in minutes instead of holding CI to its limit.
  run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs, '--timeout', '300']);
}
