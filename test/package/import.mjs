// node import.mjs: the package through static ESM imports, from a consumer's
// folder; named and default exports must be require's own objects.
import native, { metrics, profiling } from 'loopscope-native';
import formats, { toPprof } from 'loopscope-native/formats';
import { createSpanTracker } from 'loopscope-native/spans';
import { LoopscopeContextManager } from 'loopscope-native/otel';
import { createRequire } from 'node:module';
import { strict as assert } from 'node:assert';

const require = createRequire(import.meta.url);
const { exercise } = require('./exercise.cjs');
const cjs = require('loopscope-native');
assert.equal(native, cjs);
assert.equal(metrics, cjs.metrics);
assert.equal(profiling, cjs.profiling);
assert.equal(formats, require('loopscope-native/formats'));
assert.equal(toPprof, formats.toPprof);
assert.equal(createSpanTracker, require('loopscope-native/spans').createSpanTracker);
assert.equal(LoopscopeContextManager, require('loopscope-native/otel').LoopscopeContextManager);
console.log(JSON.stringify({ entry: import.meta.resolve('loopscope-native'), ...exercise(native, formats, require) }));
