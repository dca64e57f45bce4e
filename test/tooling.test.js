'use strict';
// What a consumer or developer is told when a tool or a binary is missing,
// and the release check that refuses to pack without every prebuild.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root } = require('./helpers/run_child');
const { prebuildName, buildCommand } = require('../binary');
const { pinnedVersions, nodePrefix, arches } = require('../scripts/nodes');

const abi = process.versions.modules;
const system = `${process.platform}-${process.arch}`;

// A PATH that holds this node and nothing else: no compiler, make, python or cmake.
function bareBin() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bare-bin-'));
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  return dir;
}

// The package as a consumer gets it (the scripts that `files` ships), with
// no prebuilds and no build.
function installedCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'installed-'));
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  for (const entry of pkg.files.filter((f) => !f.endsWith('/'))) {
    fs.mkdirSync(path.dirname(path.join(dir, entry)), { recursive: true });
    fs.copyFileSync(path.join(root, entry), path.join(dir, entry));
  }
  fs.copyFileSync(path.join(root, 'package.json'), path.join(dir, 'package.json'));
  return dir;
}

function runScript(script, args, { cwd = root, env = {} } = {}) {
  return spawnSync(process.execPath, [script, ...args], {
    cwd,
    encoding: 'utf8',
    timeout: 120000,
    env: { ...process.env, ...env },
  });
}

// The lines the package printed: its prefix and the indented ones after it.
const ownLines = (text) => text.split('\n').filter((line) => /^(loopscope-native|  \S)/.test(line));

test('where no binary fits, loading and building say so in a few lines', async (t) => {
  const dir = installedCopy();
  const bin = bareBin();
  t.after(() => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(bin, { recursive: true, force: true });
  });
  const lookedFor = path.join(dir, 'prebuilds', system, prebuildName(abi));
  const cases = [
    {
      name: 'loading with no prebuild and no build',
      run: () =>
        spawnSync(
          process.execPath,
          ['-e', `try { require(${JSON.stringify(dir)}); } catch (e) { console.error(e.message); process.exit(1); }`],
          { encoding: 'utf8' },
        ),
      expect: [`ABI ${abi}`, system, lookedFor, buildCommand(dir), 'a C++20 compiler', 'libxxhash-dev'],
    },
    {
      name: 'the build command with no compiler on PATH',
      run: () => runScript(path.join(dir, 'scripts', 'build.js'), [], { cwd: dir, env: { PATH: bin, CXX: '' } }),
      expect: ['missing python3, make, g++', `ABI ${abi}`, system, lookedFor, 'apt-get install g++ make python3'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const result = c.run();
      assert.notEqual(result.status, 0);
      const said = ownLines(result.stderr);
      assert.ok(said.length >= 3 && said.length <= 6, result.stderr);
      for (const part of c.expect) assert.ok(said.join('\n').includes(part), `${part}\n${result.stderr}`);
      assert.doesNotMatch(result.stderr, /gyp (ERR|info)/);
      assert.ok(!fs.existsSync(path.join(dir, 'build')), 'nothing is built');
    });
  }
});

const cmake = spawnSync('cmake', ['--version']).status === 0;

test('the native tests name what they miss, and what the JS suites need', async (t) => {
  const bin = bareBin();
  const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'native-missing-'));
  t.after(() => {
    fs.rmSync(bin, { recursive: true, force: true });
    fs.rmSync(buildDir, { recursive: true, force: true });
  });
  const script = path.join(root, 'scripts', 'test_native.js');
  const cases = [
    { name: 'no cmake on PATH', env: { PATH: bin }, args: [], expect: ['cmake not found', 'apt-get install cmake'] },
    {
      name: 'no GoogleTest',
      skip: !cmake && 'cmake is not installed',
      args: ['--build-dir', buildDir, '--', '-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON'],
      expect: ['GoogleTest not found', 'libgtest-dev'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, { skip: c.skip }, () => {
      const result = runScript(script, c.args, { env: c.env });
      assert.notEqual(result.status, 0);
      const output = result.stdout + result.stderr;
      for (const part of [...c.expect, 'the JS suites need none of them', 'npm run test:js']) {
        assert.ok(output.includes(part), `${part}\n${output}`);
      }
    });
  }
});

// The release check resolves each pinned Node's ABI from its headers, so it
// needs them cached (CI fetches them before the tests).
const cached = pinnedVersions().every((v) =>
  arches.every((arch) => fs.existsSync(path.join(nodePrefix(v, arch), 'include', 'node', 'node_version.h'))),
);

test(
  'npm pack and publish refuse without every prebuild, and say why',
  { skip: !cached && 'the pinned x64 and arm64 Nodes are not in .cache (node scripts/nodes.js [--arch arm64])' },
  async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'release-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const name of ['binding.gyp', 'src']) fs.symlinkSync(path.join(root, name), path.join(dir, name));
    const check = (env) => runScript(path.join(root, 'scripts', 'release_check.js'), ['--root', dir], { env });
    const slot = (arch, abiOf = abi) => path.join(dir, 'prebuilds', `linux-${arch}`, prebuildName(abiOf, 'glibc'));
    const x64 = slot('x64');
    const arm64 = slot('arm64');
    require('..');
    const loaded = Object.keys(require.cache).find((file) => file.endsWith('.node'));

    await t.test('no prebuilds: every missing one is named', () => {
      const result = check({ npm_command: 'pack' });
      assert.equal(result.status, 1);
      assert.match(result.stderr, /refusing to pack/);
      const missing = result.stderr.split('\n').filter((line) => line.endsWith('is missing'));
      assert.equal(missing.length, pinnedVersions().length * arches.length, result.stderr);
      assert.match(result.stderr, /npm run build:prebuilds/);
      assert.match(result.stderr, /LOOPSCOPE_UNCHECKED_PACK=1 npm pack/);
    });

    await t.test('a local pack gets through on request, a publish never', () => {
      const pack = check({ npm_command: 'pack', LOOPSCOPE_UNCHECKED_PACK: '1' });
      assert.equal(pack.status, 0, pack.stderr);
      assert.match(pack.stderr, /packing anyway/);
      const publish = check({ npm_command: 'publish', LOOPSCOPE_UNCHECKED_PACK: '1' });
      assert.equal(publish.status, 1);
      assert.match(publish.stderr, /refusing to publish/);
    });

    await t.test('a stale, a broken and a foreign prebuild are each refused', () => {
      fs.mkdirSync(path.dirname(x64), { recursive: true });
      fs.mkdirSync(path.dirname(arm64), { recursive: true });
      const broken = slot('x64', otherAbi());
      fs.copyFileSync(loaded, x64);
      fs.utimesSync(x64, new Date(2000, 0, 1), new Date(2000, 0, 1));
      fs.writeFileSync(broken, 'not a shared object');
      fs.copyFileSync(loaded, arm64);
      const result = check({ npm_command: 'publish' });
      assert.equal(result.status, 1);
      const about = (file) => {
        const line = result.stderr.split('\n').find((l) => l.includes(path.relative(dir, file)));
        assert.ok(line, `nothing said about ${file}\n${result.stderr}`);
        return line;
      };
      assert.match(about(x64), /is older than/);
      assert.doesNotMatch(about(broken), /is missing|is older/);
      assert.doesNotMatch(about(arm64), /is missing|is older/);
    });
  },
);

test(
  'the binary imports no glibc or libstdc++ symbol newer than the floor',
  {
    skip:
      (process.platform !== 'linux' && 'glibc symbol versions are a Linux matter') ||
      (/asan/.test(process.env.LD_PRELOAD || '') &&
        'a sanitizer build never ships, and its instrumentation keeps a libstdc++ call that a plain build drops'),
  },
  () => {
    const { importedVersions, floors } = require('../scripts/glibc_floor');
    require('..');
    const loaded = Object.keys(require.cache).find((file) => file.endsWith('.node'));
    const { newest, aboveFloor } = importedVersions(loaded, process.arch);
    assert.deepEqual(aboveFloor, []);
    assert.ok(newest.GLIBC, 'objdump listed no glibc import at all');
    assert.equal(floors.GLIBC, '2.17');
  },
);

// The ABI of another pinned Node, for a slot that is not the running one.
function otherAbi() {
  const { abiOf } = require('../scripts/nodes');
  return pinnedVersions()
    .map((v) => abiOf(path.join(nodePrefix(v), 'bin')))
    .find((a) => a !== abi);
}
