'use strict';
// Runs the node:test files in one process, one after another, in the order
// asked for, to show that no file depends on running alone or in a given
// order (every test that needs a fresh process makes its own child).
//   node scripts/test_together.js [--reverse | --shuffle[=SEED]] [substring...]
// One script requires the files in that order, and node:test runs their
// tests in the order they were declared. The runner's own
// --test-isolation=none (Node 22 and later) would sort the files first.
const fs = require('fs');
const path = require('path');
const { run, main } = require('./spawn');
const { buildIfNeeded } = require('./build');

const root = path.join(__dirname, '..');

const args = process.argv.slice(2);
const only = args.filter((a) => !a.startsWith('--'));
let files = fs
  .readdirSync(path.join(root, 'test'))
  .filter((f) => f.endsWith('.test.js'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => path.join('test', f));

// A small seeded generator, so that a failing order can be run again.
function shuffled(list, seed) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 2 ** 32;
  };
  const out = [...list];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

const shuffle = args.find((a) => a.startsWith('--shuffle'));
if (args.includes('--reverse')) files.reverse();
else if (shuffle) {
  const seed = Number(shuffle.split('=')[1]) || Date.now() % 100000;
  files = shuffled(files, seed);
  console.log(`order: --shuffle=${seed}`);
}
console.log(files.join('\n'));

main(() => {
  buildIfNeeded();
  const load = `for (const f of ${JSON.stringify(files)}) require(require('path').resolve(f));`;
  const result = run(process.execPath, ['--expose-gc', '-e', load], {
    cwd: root,
    // No per-test timeout outside the runner: this guard stops a hung test.
    timeout: 40 * 60 * 1000,
    killSignal: 'SIGTERM',
    // node:test has printed its own account of what failed.
    allowFailure: true,
  });
  return result.status === null ? 1 : result.status;
});
