'use strict';
// Runs the node:test files in one process, one after another, in the order
// asked for, to show that no file depends on running alone or in a given
// order (every test that needs a fresh process makes its own child).
//   node scripts/test_together.js [--reverse | --shuffle[=SEED]] [substring...]
// Node 22 and later share the process through the test runner's isolation
// flag; Node 20 has none, so there the files are required by one script.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { buildIfNeeded } = require('./build');

const root = path.join(__dirname, '..');
const built = buildIfNeeded();
if (built !== 0) process.exit(built);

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

const help = spawnSync(process.execPath, ['--help'], { encoding: 'utf8' }).stdout;
const isolation = ['--test-isolation', '--experimental-test-isolation'].find((flag) => help.includes(`${flag}=`));
const timeoutMs = process.env.TEST_TIMEOUT_MS || '180000';
const command = isolation
  ? ['--expose-gc', '--test', `${isolation}=none`, `--test-timeout=${timeoutMs}`, ...files]
  : ['--expose-gc', '-e', `for (const f of ${JSON.stringify(files)}) require(require('path').resolve(f));`];
const result = spawnSync(process.execPath, command, {
  cwd: root,
  stdio: 'inherit',
  timeout: 40 * 60 * 1000,
  killSignal: 'SIGTERM',
});
if (result.error) console.error(`test runner: ${result.error.message}`);
process.exit(result.status === null ? 1 : result.status);
