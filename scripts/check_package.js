'use strict';
// Packs the package (through the release check) and installs the tarball into
// empty consumer folders with a consumer's npm, as a user of a released
// package would, once per pinned Node version:
//   - with its prebuild, no compiler on PATH, with and without install
//     scripts: npm prints no warning, nothing is built, and require and import
//     load the prebuild and take a profile;
//   - with no prebuild for that Node (the tarball less that binary): npm
//     still prints no warning and builds nothing; loading names the platform,
//     the ABI, what was looked for and the build command; that command with
//     no compiler on PATH says what to install, in a few lines; with one it
//     builds, and require and import load the build;
//   - on arm64 under qemu, with its prebuild and no compiler on PATH: npm
//     itself runs on the arm64 node (about 20 s a Node here).
// None leaves node-gyp in the consumer's tree.
//   node scripts/check_package.js [--arm64 version,...] [version...]   (needs `npm run build:prebuilds`)
// Both lists default to every pinned Node; `--arm64 ,` runs no arm64 row.
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { run, main, which } = require('./spawn');
const { pinnedVersions, nodeBinDir, abiOf } = require('./nodes');
const { arm64Node } = require('./qemu');
const { prebuildName, buildCommand } = require('../binary');

const root = path.join(__dirname, '..');
const checks = path.join(root, 'test', 'package');
const compilers = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'make', 'python3'];
const npmCli = fs.realpathSync(which('npm') || 'npm');

function capture(cmd, args, options) {
  return run(cmd, args, { capture: true, timeout: 10 * 60 * 1000, ...options });
}

// A PATH with this node, npm and a shell only: no compiler, make or python.
// For arm64, `node` is a script that runs the arm64 node under qemu.
function bareBin(dir, nodeBin, arch = 'x64') {
  fs.mkdirSync(dir, { recursive: true });
  if (arch === 'x64') {
    fs.symlinkSync(path.join(nodeBin, 'node'), path.join(dir, 'node'));
  } else {
    const { cmd, args, env } = arm64Node(nodeBin, [], {});
    const vars = Object.entries(env).map(([k, v]) => `${k}=${JSON.stringify(v)}`).join(' ');
    fs.writeFileSync(path.join(dir, 'node'), `#!/bin/sh\n${vars} exec ${cmd} ${args.join(' ')} "$@"\n`, {
      mode: 0o755,
    });
  }
  fs.symlinkSync(npmCli, path.join(dir, 'npm'));
  fs.symlinkSync(fs.realpathSync('/bin/sh'), path.join(dir, 'sh'));
  const found = compilers.filter((tool) => which(tool, dir));
  assert.deepEqual(found, [], 'the bare PATH must hold no build tool');
  return dir;
}

// Runs npm as the consumer would, on the node the PATH holds (under qemu for arm64).
function npm(args, { cwd, env, arch, nodeBin }) {
  if (arch === 'x64') return run('npm', args, { cwd, env, capture: true, allowFailure: true, timeout: 600000 });
  const q = arm64Node(nodeBin, [npmCli, ...args], env);
  return run(q.cmd, q.args, { cwd, env: q.env, capture: true, allowFailure: true, timeout: 600000 });
}

function node(args, { cwd, env, arch, nodeBin }) {
  if (arch === 'x64') return run(path.join(nodeBin, 'node'), args, { cwd, env, capture: true, allowFailure: true });
  const q = arm64Node(nodeBin, args, env);
  return run(q.cmd, q.args, { cwd, env: q.env, capture: true, allowFailure: true, timeout: 300000 });
}

function noWarning(label, result) {
  const output = `${result.stdout}\n${result.stderr}`;
  assert.equal(result.status, 0, `${label}: npm install failed\n${output}`);
  const warnings = output.split('\n').filter((line) => /\bwarn/i.test(line));
  assert.deepEqual(warnings, [], `${label}: npm printed warnings`);
}

// Installs the tarball into an empty folder; returns the package folder and
// the env that the consumer's commands run with.
function consumer(label, dir, tarball, { PATH, ignoreScripts, arch = 'x64', nodeBin }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }) + '\n',
  );
  for (const file of fs.readdirSync(checks)) fs.copyFileSync(path.join(checks, file), path.join(dir, file));
  const env = { ...process.env, PATH };
  delete env.npm_config_node_gyp;
  for (const key of Object.keys(env)) if (/^npm_(config_|lifecycle|package_|command)/i.test(key)) delete env[key];
  // The consumer's npm at its default log level, so that a warning shows.
  const args = ['install', '--no-audit', '--no-fund', '--no-update-notifier', tarball];
  if (ignoreScripts) args.push('--ignore-scripts');
  const how = { cwd: dir, env, arch, nodeBin };
  noWarning(label, npm(args, how));

  const pkg = path.join(dir, 'node_modules', 'loopscope-native');
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', 'node-gyp')), `${label}: node-gyp in the consumer tree`);
  assert.ok(!fs.existsSync(path.join(pkg, 'build')), `${label}: something was built at install`);
  const installed = [];
  const walk = (deps = {}) => {
    for (const [name, dep] of Object.entries(deps)) {
      if (dep.version && !dep.missing) installed.push(name);
      walk(dep.dependencies);
    }
  };
  walk(JSON.parse(capture('npm', ['ls', '--all', '--json'], { cwd: dir, env })).dependencies);
  // trace-mapping and its two helpers read source maps for the converters.
  const expected = [
    '@jridgewell/resolve-uri',
    '@jridgewell/sourcemap-codec',
    '@jridgewell/trace-mapping',
    'loopscope-native',
    'nan',
    'pprof-format',
  ];
  assert.deepEqual(installed.sort(), expected, `${label}: the consumer tree`);
  return { pkg, how };
}

// require and import from the consumer's folder, each calling every export.
function loads(label, how) {
  return ['require.cjs', 'import.mjs'].map((file) => {
    const result = node([file], how);
    assert.equal(result.status, 0, `${label}: node ${file} failed\n${result.stderr}`);
    return JSON.parse(result.stdout.trim().split('\n').pop()).loaded;
  });
}

function repack(tarball, dir, name, drop) {
  const unpacked = path.join(dir, `unpacked-${name}`);
  fs.mkdirSync(unpacked, { recursive: true });
  run('tar', ['-xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', drop), { force: true });
  const out = path.join(dir, `${name}.tgz`);
  run('tar', ['-czf', out, '-C', unpacked, 'package']);
  return out;
}

function withPrebuild(work, tarball, listed, version, arch) {
  const nodeBin = nodeBinDir(version, arch);
  const prebuild = `prebuilds/linux-${arch}/${prebuildName(abiOf(nodeBin))}`;
  assert.ok(listed.includes(prebuild), `the tarball lacks ${prebuild}: run npm run build:prebuilds`);
  const bare = bareBin(path.join(work, `bin-${arch}-${version}`), nodeBin, arch);
  for (const ignoreScripts of arch === 'x64' ? [false, true] : [false]) {
    const label = `Node ${version} linux-${arch}, prebuild, ${ignoreScripts ? '--ignore-scripts' : 'default npm'}`;
    const dir = path.join(work, `prebuilt-${arch}-${version}-${ignoreScripts}`);
    const { pkg, how } = consumer(label, dir, tarball, { PATH: bare, ignoreScripts, arch, nodeBin });
    for (const loaded of loads(label, how)) assert.deepEqual(loaded, [fs.realpathSync(path.join(pkg, prebuild))]);
    console.log(`ok: ${label}: no npm warning, nothing built, require and import load ${prebuild}`);
  }
}

function withoutPrebuild(work, tarball, version) {
  const nodeBin = nodeBinDir(version);
  const abi = abiOf(nodeBin);
  const prebuild = `prebuilds/linux-x64/${prebuildName(abi)}`;
  const lacking = repack(tarball, work, `no-abi${abi}`, prebuild);
  const label = `Node ${version}, no prebuild for ABI ${abi}`;
  const bare = path.join(work, `bin-x64-${version}`);
  const { pkg, how } = consumer(label, path.join(work, `source-${version}`), lacking, { PATH: bare, nodeBin, arch: 'x64' });
  const command = buildCommand(pkg);

  const failed = node(['require.cjs'], how);
  assert.notEqual(failed.status, 0, `${label}: loaded with no binary`);
  for (const part of [`ABI ${abi}`, 'linux-x64', path.join(pkg, prebuild), command, 'libxxhash-dev']) {
    assert.ok(failed.stderr.includes(part), `${label}: the load error lacks ${part}\n${failed.stderr}`);
  }

  // The documented command, with no compiler: the package's few lines, not node-gyp's.
  const [cmd, ...args] = command.split(' ').map((a) => a.replace(/^"|"$/g, ''));
  const refused = run(cmd, args, { cwd: how.cwd, env: how.env, capture: true, allowFailure: true });
  const said = refused.stderr.split('\n').filter((line) => /^(loopscope-native|  )/.test(line));
  assert.notEqual(refused.status, 0, `${label}: built with no compiler`);
  assert.ok(said.length > 0 && said.length <= 6, `${label}: not a few lines\n${refused.stderr}`);
  for (const part of ['python3', 'make', 'g++', `ABI ${abi}`, prebuild.split('/').pop(), 'apt-get install']) {
    assert.ok(said.join('\n').includes(part), `${label}: the refusal lacks ${part}\n${refused.stderr}`);
  }
  assert.doesNotMatch(refused.stderr, /gyp ERR|find Python/, `${label}: node-gyp ran`);
  console.log(`ok: ${label}: no npm warning; the load error and the build command say what is missing`);

  const withCompiler = { ...how, env: { ...how.env, PATH: `${nodeBin}${path.delimiter}${process.env.PATH}` } };
  run(cmd, args, { cwd: how.cwd, env: withCompiler.env, capture: true, timeout: 600000 });
  const built = fs.realpathSync(path.join(pkg, 'build', 'Release', 'metrics.node'));
  for (const loaded of loads(label, withCompiler)) assert.deepEqual(loaded, [built]);
  console.log(`ok: ${label}: \`${command}\` builds from source; require and import load it`);
}

main(() => {
  const argv = process.argv.slice(2);
  const at = argv.indexOf('--arm64');
  const arm64Versions = at === -1 ? pinnedVersions() : argv[at + 1].split(',').filter(Boolean);
  const rest = at === -1 ? argv : argv.filter((_, i) => i !== at && i !== at + 1);
  const versions = rest.length > 0 ? rest : pinnedVersions();

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'package-check-'));
  try {
    const packed = JSON.parse(capture('npm', ['pack', '--json', '--pack-destination', work], { cwd: root }));
    const tarball = path.join(work, packed[0].filename);
    const listed = packed[0].files.map((f) => f.path);
    console.log(`packed ${packed[0].filename}: ${listed.length} files, ${packed[0].size} bytes`);
    for (const version of versions) {
      withPrebuild(work, tarball, listed, version, 'x64');
      withoutPrebuild(work, tarball, version);
    }
    for (const version of arm64Versions) withPrebuild(work, tarball, listed, version, 'arm64');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
