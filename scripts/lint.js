'use strict';
// Checks the formatting of the project's C++ sources (the files git knows,
// tracked or new, so a pattern that matches nothing never breaks the run).
//   node scripts/lint.js          clang-format check, fails on any difference
//   node scripts/lint.js --fix    rewrites the files in place
//   node scripts/lint.js --tidy   also runs clang-tidy on the add-on sources
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { findXxhashInclude } = require('./xxhash_include');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);

function sources() {
  const out = execFileSync(
    'git',
    ['ls-files', '--cached', '--others', '--exclude-standard', '--', '*.h', '*.cpp'],
    { cwd: root, encoding: 'utf8' },
  );
  return out
    .split('\n')
    .filter(Boolean)
    .filter((f) => fs.existsSync(path.join(root, f)));
}

function run(cmd, cmdArgs) {
  const result = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`${cmd}: ${result.error.message}`);
    return 1;
  }
  return result.status === 0 ? 0 : 1;
}

function tidy(files) {
  const nodeInclude = path.join(path.dirname(path.dirname(process.execPath)), 'include', 'node');
  const flags = [
    '-std=c++20',
    '-Isrc',
    `-I${path.dirname(require.resolve('nan'))}`,
    `-I${nodeInclude}`,
  ];
  const xxhash = findXxhashInclude();
  if (xxhash) flags.push(`-I${xxhash}`);
  const units = files.filter((f) => f.startsWith('src/') && f.endsWith('.cpp'));
  return run('clang-tidy', ['--quiet', '--warnings-as-errors=*', ...units, '--', ...flags]);
}

function main() {
  const files = sources();
  if (files.length === 0) return 0;
  const format = args.includes('--fix')
    ? ['-i', ...files]
    : ['--dry-run', '-Werror', ...files];
  let status = run('clang-format', format);
  if (args.includes('--tidy')) status |= tidy(files);
  if (status === 0) console.log(`lint: ${files.length} files clean`);
  return status;
}

process.exitCode = main();
