'use strict';
// Runs a script in a fresh node process, so that module state (samplers,
// process-wide aggregates) starts from load, and returns what it printed.
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.join(__dirname, '..', '..');

// The default hang guard leaves room for a 2-core machine running three test
// files at once; these children take a second or two here.
function runChild(source, { nodePath = process.execPath, args = [], timeout = 120000, cwd = root, env = {} } = {}) {
  const result = spawnSync(nodePath, ['--expose-gc', ...args, '-e', source], {
    cwd,
    encoding: 'utf8',
    timeout,
    env: { ...process.env, NATIVE_EXT_ROOT: root, ...env },
  });
  if (result.error && result.error.code === 'ETIMEDOUT') {
    throw new Error(`child still running after ${timeout} ms, killed:\n${result.stderr}`);
  }
  if (result.error) throw result.error;
  return result;
}

// Runs source, which must print one JSON line last, and parses that line.
function childJson(source, options) {
  const result = runChild(source, options);
  if (result.status !== 0) {
    throw new Error(`child failed (${result.status} ${result.signal}):\n${result.stderr}`);
  }
  const lines = result.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

module.exports = { root, runChild, childJson };
