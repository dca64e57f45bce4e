'use strict';
// Checks the formatting of the project's C++ sources (the files git knows,
// tracked or new, so a pattern that matches nothing never breaks the run),
// and the JavaScript with eslint's small rule set (eslint.config.js).
//   node scripts/lint.js          clang-format check and eslint, fail on any finding
//   node scripts/lint.js --fix    rewrites the C++ files in place, and lets eslint fix what it can
//   node scripts/lint.js --tidy   also runs clang-tidy on the add-on sources
// It also checks the layout rule: under src/native_ext a file reaches nan, V8,
// node or libuv (directly or through the project's headers) exactly when its
// name ends in _binding, module.cpp being the one entry; and the native tests
// build none of those files.
const fs = require('fs');
const path = require('path');
const { run, main } = require('./spawn');
const { findXxhashInclude } = require('./xxhash_include');

const root = path.join(__dirname, '..');
const args = process.argv.slice(2);

function sources() {
  const out = run(
    'git',
    ['ls-files', '--cached', '--others', '--exclude-standard', '--', '*.h', '*.cpp'],
    { cwd: root, capture: true },
  );
  return out
    .split('\n')
    .filter(Boolean)
    .filter((f) => fs.existsSync(path.join(root, f)));
}

// The exit status of a check; a missing tool stops the lint with its name.
function check(cmd, cmdArgs) {
  return run(cmd, cmdArgs, { cwd: root, allowFailure: true }).status === 0 ? 0 : 1;
}

function eslint(fix) {
  let bin;
  try {
    // The package exports no path to its command; its manifest names it.
    const manifest = require.resolve('eslint/package.json');
    bin = path.join(path.dirname(manifest), require(manifest).bin.eslint);
  } catch {
    console.error('lint: eslint is not installed (a development dependency: npm ci)');
    return 1;
  }
  return check(process.execPath, [bin, ...(fix ? ['--fix'] : []), '.']);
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
  return check('clang-tidy', ['--quiet', '--warnings-as-errors=*', ...units, '--', ...flags]);
}

const engineInclude = /^#include <(nan|node|node_[a-z_]+|uv|v8|v8-[a-z-]+)\.h>/m;
const projectInclude = /^#include "(native_ext\/[^"]+)"/gm;

// Files under src/native_ext that break the binding naming rule.
function layoutErrors(files) {
  const src = files.filter((f) => f.startsWith('src/native_ext/'));
  const text = new Map(src.map((f) => [f, fs.readFileSync(path.join(root, f), 'utf8')]));
  const reaches = new Map();
  const reachesEngine = (f, seen = new Set()) => {
    if (reaches.has(f)) return reaches.get(f);
    if (seen.has(f) || !text.has(f)) return false;
    seen.add(f);
    const body = text.get(f);
    let result = engineInclude.test(body);
    for (const m of body.matchAll(projectInclude)) {
      if (result) break;
      result = reachesEngine(`src/${m[1]}`, seen);
    }
    reaches.set(f, result);
    return result;
  };
  const errors = [];
  for (const f of src) {
    const binding = /_binding\.(h|cpp)$/.test(f) || f === 'src/native_ext/module.cpp';
    const engine = reachesEngine(f);
    if (engine && !binding) errors.push(`${f} reaches engine headers; name it *_binding`);
    if (!engine && binding) errors.push(`${f} is named a binding but needs no engine header`);
  }
  const cmake = fs.readFileSync(path.join(root, 'test/native/CMakeLists.txt'), 'utf8');
  for (const m of cmake.matchAll(/src\/native_ext\/\S+/g)) {
    if (/_binding\.|module\.cpp/.test(m[0])) errors.push(`the native tests build ${m[0]}`);
  }
  return errors;
}

// ESLint directives that turn a rule off without saying why after " -- ".
function undescribedDisables() {
  const out = run(
    'git',
    ['ls-files', '--cached', '--others', '--exclude-standard', '--', '*.js', '*.mjs', '*.cjs'],
    { cwd: root, capture: true },
  );
  const errors = [];
  for (const f of out.split('\n').filter(Boolean)) {
    if (!fs.existsSync(path.join(root, f))) continue;
    fs.readFileSync(path.join(root, f), 'utf8')
      .split('\n')
      .forEach((line, i) => {
        if (/(\/\/|\/\*)\s*eslint-disable/.test(line) && !/eslint-disable.*\s--\s+\S/.test(line)) {
          errors.push(`${f}:${i + 1}: an eslint-disable needs its reason after " -- "`);
        }
      });
  }
  return errors;
}

function lint() {
  const files = sources();
  if (files.length === 0) return 0;
  const layout = layoutErrors(files);
  for (const e of layout) console.error(`lint: ${e}`);
  const format = args.includes('--fix')
    ? ['-i', ...files]
    : ['--dry-run', '-Werror', ...files];
  let status = check('clang-format', format);
  if (args.includes('--tidy')) status |= tidy(files);
  if (layout.length > 0) status = 1;
  const disables = undescribedDisables();
  for (const e of disables) console.error(`lint: ${e}`);
  if (disables.length > 0) status = 1;
  status |= eslint(args.includes('--fix'));
  if (status === 0) console.log(`lint: ${files.length} C++ files and the JavaScript clean`);
  return status;
}

main(lint);
