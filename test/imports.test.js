'use strict';
// The package by its own name, as consumers reach it through "exports":
// require, a default import and named imports all give the same objects.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild } = require('./helpers/run_child');

const native = require('..');

test('require by package name gives the same exports object', () => {
  assert.equal(require('loopscope-native'), native);
});

test('a dynamic import gives the same objects as named and default exports', async () => {
  const ns = await import('loopscope-native');
  assert.equal(ns.default, native);
  assert.equal(ns.metrics, native.metrics);
  assert.equal(ns.profiling, native.profiling);
  assert.deepEqual(Object.keys(ns).sort(), ['default', 'metrics', 'profiling']);
});

// A static named import fails at link time when the names are missing, which
// a dynamic import would not show.
test('static ESM imports, named and default, in a module of their own', () => {
  const result = runChild(
    `import native, { metrics, profiling } from 'loopscope-native';
     import { createRequire } from 'node:module';
     const cjs = createRequire(process.cwd() + '/')('loopscope-native');
     metrics.start();
     const id = profiling.start({ name: 'esm', samplingIntervalMicroseconds: 1000 });
     console.log(JSON.stringify({
       same: native === cjs && metrics === cjs.metrics && profiling === cjs.profiling,
       lag: Object.keys(metrics.collect().eventLoopLag),
       stopped: Object.keys(profiling.stop(id)),
     }));`,
    { args: ['--input-type=module'] },
  );
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), {
    same: true,
    lag: ['min', 'max', 'average', 'sum', 'count'],
    stopped: ['stacktraces', 'startTimeNanos'],
  });
});
