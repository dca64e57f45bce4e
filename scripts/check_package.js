'use strict';
// Packs the package and installs the tarball into empty consumer folders,
// once per pinned Node version, as a user of a released package would:
//   - with the prebuilds: no compiler on PATH, with and without install
//     scripts; the consumer loads the prebuild through require and import;
//   - without them (the same tarball less prebuilds/): npm install builds
//     from source with npm's own node-gyp.
// Neither leaves node-gyp in the consumer's tree.
//   node scripts/check_package.js [version...]   (needs `npm run build:prebuilds` first)
const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { pinnedVersions, nodeBinDir } = require('./nodes');
const { prebuildName } = require('../binary');

const root = path.join(__dirname, '..');
const checks = path.join(root, 'test', 'package');
const compilers = ['cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'make', 'python3'];

function run(cmd, args, options) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', timeout: 10 * 60 * 1000, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} exited ${result.status}\n${result.stdout}\n${result.stderr}`);
  }
  return result.stdout;
}

// A PATH with this node, npm and a shell only: no compiler, make or python.
function bareBin(dir, nodeBin) {
  fs.mkdirSync(dir, { recursive: true });
  const npmCli = fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());
  fs.symlinkSync(path.join(nodeBin, 'node'), path.join(dir, 'node'));
  fs.symlinkSync(npmCli, path.join(dir, 'npm'));
  fs.symlinkSync(fs.realpathSync('/bin/sh'), path.join(dir, 'sh'));
  const found = compilers.filter(
    (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { env: { PATH: dir } }).status === 0,
  );
  assert.deepEqual(found, [], 'the bare PATH must hold no build tool');
  return dir;
}

function consumer(dir, tarball, { PATH, ignoreScripts }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'package.json'),
    JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }) + '\n',
  );
  for (const file of fs.readdirSync(checks)) fs.copyFileSync(path.join(checks, file), path.join(dir, file));
  const env = { ...process.env, PATH };
  delete env.npm_config_node_gyp;
  const args = ['install', '--no-audit', '--no-fund', '--loglevel=error', tarball];
  if (ignoreScripts) args.push('--ignore-scripts');
  run('npm', args, { cwd: dir, env });

  const pkg = path.join(dir, 'node_modules', 'loopscope-native');
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', 'node-gyp')), 'node-gyp in the consumer tree');
  const installed = [];
  const walk = (deps = {}) => {
    for (const [name, dep] of Object.entries(deps)) {
      if (dep.version && !dep.missing) installed.push(name);
      walk(dep.dependencies);
    }
  };
  walk(JSON.parse(run('npm', ['ls', '--all', '--json'], { cwd: dir, env })).dependencies);
  // trace-mapping and its two helpers read source maps for the converters.
  const expected = ['@jridgewell/resolve-uri', '@jridgewell/sourcemap-codec', '@jridgewell/trace-mapping', 'loopscope-native', 'nan', 'pprof-format'];
  assert.deepEqual(installed.sort(), expected, 'the consumer tree');
  const results = ['require.cjs', 'import.mjs'].map((file) =>
    JSON.parse(run('node', [file], { cwd: dir, env }).trim().split('\n').pop()),
  );
  return { pkg, results };
}

function tarballWithoutPrebuilds(tarball, dir) {
  const unpacked = path.join(dir, 'unpacked');
  fs.mkdirSync(unpacked, { recursive: true });
  run('tar', ['-xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds'), { recursive: true, force: true });
  const out = path.join(dir, 'source-only.tgz');
  run('tar', ['-czf', out, '-C', unpacked, 'package']);
  return out;
}

function main(versions) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'package-check-'));
  try {
    const packed = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root }));
    const tarball = path.join(work, packed[0].filename);
    const listed = packed[0].files.map((f) => f.path);
    console.log(`packed ${packed[0].filename}: ${listed.length} files, ${packed[0].size} bytes`);
    const sourceOnly = tarballWithoutPrebuilds(tarball, work);

    for (const version of versions) {
      const nodeBin = nodeBinDir(version);
      const abi = run(path.join(nodeBin, 'node'), ['-p', 'process.versions.modules']).trim();
      const prebuild = `prebuilds/${process.platform}-${process.arch}/${prebuildName(abi)}`;
      assert.ok(listed.includes(prebuild), `the tarball lacks ${prebuild}: run npm run build:prebuilds`);
      const bare = bareBin(path.join(work, `bin-${version}`), nodeBin);
      const withCompiler = `${nodeBin}${path.delimiter}${process.env.PATH}`;

      for (const ignoreScripts of [false, true]) {
        const label = `Node ${version}, prebuild, ${ignoreScripts ? 'no install script' : 'install script'}`;
        const dir = path.join(work, `prebuilt-${version}-${ignoreScripts}`);
        const { pkg, results } = consumer(dir, tarball, { PATH: bare, ignoreScripts });
        assert.ok(!fs.existsSync(path.join(pkg, 'build')), `${label}: something was built`);
        for (const r of results) assert.deepEqual(r.loaded, [fs.realpathSync(path.join(pkg, prebuild))]);
        console.log(`ok: ${label}: require and import load ${prebuild}`);
      }

      const label = `Node ${version}, no prebuild, built from source`;
      const { pkg, results } = consumer(path.join(work, `source-${version}`), sourceOnly, {
        PATH: withCompiler,
        ignoreScripts: false,
      });
      const built = fs.realpathSync(path.join(pkg, 'build', 'Release', 'metrics.node'));
      for (const r of results) assert.deepEqual(r.loaded, [built]);
      console.log(`ok: ${label}: require and import load build/Release/metrics.node`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return 0;
}

const args = process.argv.slice(2);
process.exitCode = main(args.length > 0 ? args : pinnedVersions());
