'use strict';
// Runs the node:test suites with the flags they need, under the running node,
// after rebuilding the add-on if a source is newer than the binary.
//   node scripts/test_js.js [substring...]   only the files whose names contain one
//   node scripts/test_js.js [--flag...]      flags for the test runner, for example
//                                            --test-name-pattern='lower bound'
const fs = require('fs');
const os = require('os');
const path = require('path');
const { run, main } = require('./spawn');
const { buildIfNeeded } = require('./build');

const root = path.join(__dirname, '..');
const testDir = path.join(root, 'test');
const args = process.argv.slice(2);
const runnerFlags = args.filter((a) => a.startsWith('--'));
const only = args.filter((a) => !a.startsWith('--'));
const files = fs
  .readdirSync(testDir)
  .filter((f) => f.endsWith('.test.js'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => path.join('test', f));

// A hung test fails after its timeout instead of holding CI to its limit; a
// file that a timed-out test leaves alive ends with the whole run below.
const timeoutMs = process.env.TEST_TIMEOUT_MS || '180000';
// Many suites busy-loop under the engine's sampler and count its samples; a
// file per core starves the sampler threads, so a few files run at a time.
const concurrency = Math.max(1, Math.min(3, os.availableParallelism() - 1));
main(() => {
  buildIfNeeded();
  const result = run(
    process.execPath,
    [
      '--expose-gc',
      '--test',
      `--test-timeout=${timeoutMs}`,
      `--test-concurrency=${concurrency}`,
      ...runnerFlags,
      ...files,
    ],
    {
      cwd: root,
      // The runner reports the files still running when it is stopped; the
      // whole suite takes about a minute here.
      timeout: 20 * 60 * 1000,
      killSignal: 'SIGTERM',
      // The runner has printed its own account of what failed.
      allowFailure: true,
    },
  );
  return result.status === null ? 1 : result.status;
});
