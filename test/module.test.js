'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { root, runChild } = require('./helpers/run_child');

const native = require('..');

test('exports metrics then profiling, each a plain object, metrics in start, collect, reset order', () => {
  assert.deepEqual(Object.keys(native), ['metrics', 'profiling']);
  assert.deepEqual(Object.keys(native.metrics), ['start', 'collect', 'reset']);
  for (const ns of Object.values(native)) {
    assert.equal(Object.getPrototypeOf(ns), Object.prototype);
  }
});

test('every exported function has length 0', () => {
  let seen = 0;
  for (const [nsName, ns] of Object.entries(native)) {
    for (const [name, fn] of Object.entries(ns)) {
      assert.equal(typeof fn, 'function', `${nsName}.${name}`);
      assert.equal(fn.length, 0, `${nsName}.${name}.length`);
      seen++;
    }
  }
  assert.ok(seen >= 3);
});

// A copy of the loader in a scratch package, with whatever build output the
// case needs, shows each error path without touching the real build.
function scratchPackage(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'loader-'));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  const release = path.join(dir, 'build', 'Release');
  if (Object.keys(files).length > 0) fs.mkdirSync(release, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    fs.writeFileSync(path.join(release, name), content);
  }
  return dir;
}

test('the loader explains a missing or mismatched binary', async (t) => {
  const running = process.versions.modules;
  const foreign = String(Number(running) + 1);
  const cases = [
    {
      name: 'no build output at all',
      files: {},
      expect: (dir) => [
        'is missing',
        path.join(dir, 'build', 'Release', 'metrics.node'),
        `ABI ${running}`,
        `npm run build --prefix ${JSON.stringify(dir)}`,
      ],
    },
    {
      name: 'binary stamped for another ABI',
      files: { 'metrics.node': 'not a shared object', 'abi.json': JSON.stringify({ modules: foreign }) },
      expect: (dir) => [
        `built for Node ABI ${foreign}`,
        `this process runs ABI ${running}`,
        `npm run build --prefix ${JSON.stringify(dir)}`,
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const dir = scratchPackage(c.files);
      try {
        assert.throws(
          () => require(dir),
          (err) => {
            assert.ok(err instanceof Error);
            for (const part of c.expect(dir)) assert.ok(err.message.includes(part), err.message);
            return true;
          },
        );
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  await t.test('a broken binary of this ABI keeps the loader error, not an ABI claim', () => {
    const stamp = JSON.stringify({ modules: running });
    const dir = scratchPackage({ 'metrics.node': 'not a shared object', 'abi.json': stamp });
    try {
      assert.throws(
        () => require(dir),
        (err) => !/built for Node ABI/.test(err.message),
      );
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

const otherNode = '/usr/bin/node';
function abiOf(nodePath) {
  if (!fs.existsSync(nodePath)) return null;
  const result = runChild('process.stdout.write(process.versions.modules)', { nodePath });
  return result.status === 0 ? result.stdout : null;
}
const otherAbi = abiOf(otherNode);

test(
  'a node of another ABI gets the built-for and running ABI and the rebuild command',
  { skip: otherAbi && otherAbi !== process.versions.modules ? false : `no ${otherNode} of another ABI` },
  () => {
    const result = runChild(
      `try { require(${JSON.stringify(root)}); } catch (e) { console.log(e.message); process.exit(3); }`,
      { nodePath: otherNode },
    );
    assert.equal(result.status, 3, result.stderr);
    const message = result.stdout;
    assert.match(message, new RegExp(`built for Node ABI ${process.versions.modules}\\b`));
    assert.match(message, new RegExp(`this process runs ABI ${otherAbi}\\b`));
    assert.ok(message.includes(`npm run build --prefix ${JSON.stringify(root)}`), message);
  },
);

// Both listeners go on at once: a worker that fails at load emits 'error'
// and 'exit' in the same turn, so waiting for one before listening for the
// other can miss the exit and wait forever.
function errorInWorker(source) {
  const worker = new Worker(source, { eval: true });
  return new Promise((resolve, reject) => {
    let error;
    worker.once('error', (err) => {
      error = err;
    });
    worker.once('exit', (code) => {
      if (error) resolve(error);
      else reject(new Error(`worker exited with ${code} and no error`));
    });
  });
}

test('a worker thread cannot load the module; the main thread keeps it working', async () => {
  native.metrics.start();
  const err = await errorInWorker(`require(${JSON.stringify(root)})`);
  assert.ok(err instanceof Error);
  assert.match(err.message, /can only be loaded on the main thread/);

  // Going around the loader must fail inside the worker too, not bring the process down.
  const binary = path.join(root, 'build', 'Release', 'metrics.node');
  const direct = await errorInWorker(`require(${JSON.stringify(binary)})`);
  assert.ok(direct instanceof Error);

  await new Promise((resolve) => setImmediate(resolve));
  const report = native.metrics.collect();
  assert.deepEqual(Object.keys(report), ['eventLoopLag', 'gc']);
  assert.ok(report.eventLoopLag.count > 0);
});
