'use strict';
// CPU profiler options, the registry by name and the ids handed out.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { profiling } = require('..');
const { outerFrame, busyLeaf } = require('./fixtures/cpu_workload');

let serial = 0;
const uniqueName = (tag) => `${tag}-${serial++}`;
const interval = { samplingIntervalMicroseconds: 1000 };

const INVALID = 'CpuProfiler: invalid argument.';
const NAME_REQUIRED = 'CpuProfiler: name required.';
const NAME_EMPTY = "CpuProfiler: name can't be empty.";
const NAME_LONG = 'StartProfiling: name does not fit 64 bytes.';
const INTERVAL = 'CpuProfiler: samplingIntervalMicroseconds is not a number.';

function withThrowingGetter(key, base) {
  return Object.defineProperty({ ...base }, key, {
    enumerable: true,
    get() {
      throw new Error(`getter of ${key} leaked`);
    },
  });
}

function withThrowingTrap(keys, base) {
  return new Proxy(base, {
    get(target, key, receiver) {
      if (keys.includes(key)) throw new Error(`trap for ${String(key)} leaked`);
      return Reflect.get(target, key, receiver);
    },
  });
}

const revocable = Proxy.revocable({ name: 'revoked', ...interval }, {});
const OPTIONAL_KEYS = [
  'recordDebugInfo',
  'onlyFilteredStacktraces',
  'maxSampleCutoffDelayMicroseconds',
];
const badInterval = (value) => ({ name: 'no-interval', samplingIntervalMicroseconds: value });
// Valid options under a fresh name, with extra keys.
const fresh = (tag, extra) => ({ name: uniqueName(tag), ...interval, ...extra });
revocable.revoke();

const rejected = [
  ['no argument', [], INVALID],
  ['undefined', [undefined], INVALID],
  ['null', [null], INVALID],
  ['a number', [42], INVALID],
  ['a string', ['checkout'], INVALID],
  ['a boolean', [true], INVALID],
  ['a symbol', [Symbol('options')], INVALID],
  ['a bigint', [10n], INVALID],
  ['an empty object', [{}], NAME_REQUIRED],
  ['no name', [{ samplingIntervalMicroseconds: 10 }], NAME_REQUIRED],
  ['a String wrapper name', [{ name: new String('checkout'), ...interval }], NAME_REQUIRED],
  ['a number name', [{ name: 7, ...interval }], NAME_REQUIRED],
  ['a null name', [{ name: null, ...interval }], NAME_REQUIRED],
  ['an array name', [{ name: ['checkout'], ...interval }], NAME_REQUIRED],
  ['a symbol name', [{ name: Symbol('checkout'), ...interval }], NAME_REQUIRED],
  ['a throwing name getter', [withThrowingGetter('name', interval)], NAME_REQUIRED],
  ['a Proxy trap throwing for name', [withThrowingTrap(['name'], fresh('p'))], NAME_REQUIRED],
  ['a Proxy trap throwing always', [withThrowingTrap({ includes: () => true }, {})], NAME_REQUIRED],
  ['a revoked Proxy', [revocable.proxy], NAME_REQUIRED],
  ['an empty name', [{ name: '', samplingIntervalMicroseconds: 10 }], NAME_EMPTY],
  ['an empty name, a bad interval', [{ name: '', samplingIntervalMicroseconds: 'x' }], NAME_EMPTY],
  ['65 ASCII bytes', [{ name: 'n'.repeat(65), ...interval }], NAME_LONG],
  ['22 three-byte characters', [{ name: '\u20ac'.repeat(22), ...interval }], NAME_LONG],
  ['65 bytes of mixed widths', [{ name: '\u20ac'.repeat(21) + 'ab', ...interval }], NAME_LONG],
  ['17 four-byte characters', [{ name: '\u{1F600}'.repeat(17), ...interval }], NAME_LONG],
  ['22 lone surrogates', [{ name: '\ud800'.repeat(22), ...interval }], NAME_LONG],
  ['a long name and no interval', [{ name: 'n'.repeat(65) }], NAME_LONG],
  ['no interval', [{ name: 'no-interval' }], INTERVAL],
  ['an undefined interval', [badInterval(undefined)], INTERVAL],
  ['a numeric string interval', [badInterval('10')], INTERVAL],
  ['a Number wrapper interval', [badInterval(new Number(10))], INTERVAL],
  ['a null interval', [badInterval(null)], INTERVAL],
  ['a bigint interval', [badInterval(10n)], INTERVAL],
  [
    'a throwing interval getter',
    [withThrowingGetter('samplingIntervalMicroseconds', { name: 'no-interval' })],
    INTERVAL,
  ],
  [
    'a Proxy trap throwing for the interval',
    [withThrowingTrap(['samplingIntervalMicroseconds'], badInterval(1000))],
    INTERVAL,
  ],
];

for (const fn of ['getOrCreateCpuProfiler', 'start']) {
  test(`${fn} rejects bad options with the documented message`, () => {
    for (const [label, args, message] of rejected) {
      assert.throws(
        () => profiling[fn](...args),
        (err) => err instanceof Error && err.message === message,
        `${label}: expected "${message}"`,
      );
    }
  });
}

test('getOrCreateCpuProfiler accepts the remaining options and finds each profiler again', () => {
  const accepted = [
    ['64 ASCII bytes', { name: 'n'.repeat(64), ...interval }],
    ['64 bytes of three-byte characters', { name: '\u20ac'.repeat(21) + 'x', ...interval }],
    ['64 bytes of four-byte characters', { name: '\u{1F600}'.repeat(16), ...interval }],
    ['an inherited name', Object.create(fresh('inherited'))],
    ['a fractional interval', fresh('frac', { samplingIntervalMicroseconds: 2.7 })],
    // Intervals of 0 and below are accepted but never started here: the
    // engine's sampler then spins.
    ['a NaN interval', fresh('nan', { samplingIntervalMicroseconds: NaN })],
    ['an infinite interval', fresh('inf', { samplingIntervalMicroseconds: Infinity })],
    ['a negative interval', fresh('neg', { samplingIntervalMicroseconds: -1 })],
    ['recordDebugInfo true', fresh('dbg', { recordDebugInfo: true })],
    ['recordDebugInfo 1', fresh('dbg', { recordDebugInfo: 1 })],
    ['onlyFilteredStacktraces "true"', fresh('flt', { onlyFilteredStacktraces: 'true' })],
    ['a cut-off delay as a string', fresh('cut', { maxSampleCutoffDelayMicroseconds: '1000' })],
    ['a negative cut-off delay', fresh('cut', { maxSampleCutoffDelayMicroseconds: -5 })],
    ['a NaN cut-off delay', fresh('cut', { maxSampleCutoffDelayMicroseconds: NaN })],
    ...OPTIONAL_KEYS.map((key) => [`a throwing ${key} getter`, withThrowingGetter(key, fresh(key))]),
    ['a Proxy trap throwing for optional keys', withThrowingTrap(OPTIONAL_KEYS, fresh('proxy'))],
  ];
  for (const [label, options] of accepted) {
    const id = profiling.getOrCreateCpuProfiler(options);
    assert.ok(Number.isInteger(id) && id >= 0, label);
    assert.equal(profiling.getOrCreateCpuProfiler(options), id, `${label}: found again`);
  }
});

function deepFrame(depth, ms) {
  return depth === 0 ? busyLeaf(ms) : deepFrame(depth - 1, ms) + 1;
}
// The cut-off delay a run was given, seen through the samples the engine
// took during the collect that began it: they lie before the collect's end,
// so only those at least the delay after the run's start are kept. Returns
// the kept samples' offsets from the run's start that lie within the time
// the collect reports for itself (the cut-off comes later still).
function collectTimeOffsets(delayOption) {
  const options = { name: uniqueName('delay'), samplingIntervalMicroseconds: 100, ...delayOption };
  const id = profiling.start(options);
  // Deep stacks make a report that takes milliseconds to build.
  deepFrame(80, 300);
  const collected = profiling.collect(id);
  assert.notEqual(collected, null);
  const collectNs =
    collected.profilerStartDuration + collected.profilerStopDuration + collected.profilerProcessingStepDuration;
  busyLeaf(20);
  const report = profiling.stop(id);
  const start = BigInt(report.startTimeNanos);
  return report.stacktraces.map((r) => Number(BigInt(r.timestamp) - start)).filter((t) => t < collectNs);
}

test('a cut-off delay is a number of microseconds; anything else gives 500 ms', () => {
  const MS = 1e6;
  for (const [label, option] of [
    ['absent', {}],
    ['the string "1000"', { maxSampleCutoffDelayMicroseconds: '1000' }],
  ]) {
    const early = collectTimeOffsets(option).filter((t) => t < 500 * MS);
    assert.deepEqual(early, [], `${label}: samples kept within 500 ms of the run's start`);
  }
  // The engine takes a sample as the profile starts, a few microseconds in:
  // a delay of 1 ms drops it, one of 0 or below keeps it. Those it takes
  // later in the collect, 1 ms on, are kept. A loaded machine can hold the
  // start sample back, or starve the sampler for a whole collect, in one
  // collect but not in three.
  let laterInCollect = 0;
  for (let round = 0; round < 3 && laterInCollect === 0; round++) {
    const oneMs = collectTimeOffsets({ maxSampleCutoffDelayMicroseconds: 1000 });
    assert.deepEqual(oneMs.filter((t) => t < MS), [], 'the number 1000: samples kept within 1 ms');
    laterInCollect = oneMs.length;
  }
  assert.ok(laterInCollect > 0, 'the number 1000: no sample of the collect kept 1 ms on');
  for (const [label, value] of [['-5', -5], ['NaN', NaN]]) {
    let early = 0;
    for (let round = 0; round < 3 && early === 0; round++) {
      early = collectTimeOffsets({ maxSampleCutoffDelayMicroseconds: value }).filter((t) => t < MS).length;
    }
    assert.ok(early > 0, `${label}: no sample kept within 1 ms of the start`);
  }
});

test('recordDebugInfo, true or 1, changes nothing in the report', () => {
  const variants = [{}, { recordDebugInfo: true }, { recordDebugInfo: 1 }];
  const ids = variants.map((extra) => profiling.start(fresh('debug-info', extra)));
  // Long enough for three samplers to see it on a loaded machine.
  outerFrame(200);
  const reports = ids.map((id) => profiling.stop(id));
  // The workload's outermost frame is in every sample of it, however the
  // engine inlined the calls below.
  const shapes = reports.map((report) => {
    const frames = report.stacktraces.flatMap((r) => r.stacktrace.filter((frame) => frame[1] === 'outerFrame'));
    assert.ok(frames.length > 0, 'no sample of the workload');
    return {
      keys: [...new Set(report.stacktraces.map((r) => Object.keys(r).join()))],
      frames: [...new Set(frames.map((frame) => JSON.stringify(frame)))],
    };
  });
  assert.deepEqual(shapes[1], shapes[0], 'recordDebugInfo true');
  assert.deepEqual(shapes[2], shapes[0], 'recordDebugInfo 1');
});

test('names are compared as whole UTF-8 byte strings', () => {
  const full = 'w'.repeat(64);
  const get = (name) => profiling.getOrCreateCpuProfiler({ name, ...interval });
  const distinct = [full, full.slice(0, 63), 'nul\0a', 'nul\0b', 'nul', 'Case', 'case'];
  const ids = distinct.map(get);
  assert.equal(new Set(ids).size, distinct.length, `ids ${ids}`);
  assert.deepEqual(distinct.map(get), ids);
  // Lone surrogates become U+FFFD before the comparison.
  assert.equal(get('s\ud800'), get('s\ufffd'));
  assert.equal(get('s\udfff'), get('s\ufffd'));
});

test('names of 64 bytes and names holding U+0000 profile under their own titles', () => {
  for (const name of ['t'.repeat(64), '\u20ac'.repeat(21) + 't', 'x\0y', '\0']) {
    const id = profiling.start({ name, ...interval });
    assert.equal(profiling.getOrCreateCpuProfiler({ name, ...interval }), id);
    busyLeaf(5);
    assert.equal(Object.keys(profiling.collect(id)).length, 5, JSON.stringify(name));
    busyLeaf(5);
    assert.equal(Object.keys(profiling.stop(id)).length, 2, JSON.stringify(name));
  }
});

test('ids: 0, 1, 2 in creation order, untouched by failed calls, converted by Int32Value', () => {
  const script = path.join(__dirname, 'fixtures', 'cpu_ids_child.js');
  const child = spawnSync(process.execPath, [script], {
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(child.status, 0, `child failed:\n${child.stderr}`);
  assert.equal(child.stdout, 'ok\n');
});

test('only a boolean true turns on onlyFilteredStacktraces', () => {
  const variants = [
    ['true', true],
    ['1', 1],
    ['"true"', 'true'],
    ['an object', {}],
    ['a Boolean wrapper', new Boolean(true)],
  ];
  for (const [label, value] of variants) {
    const id = profiling.start(fresh('filtered', { onlyFilteredStacktraces: value }));
    outerFrame(40);
    const report = profiling.stop(id);
    if (value === true) {
      assert.equal(report.stacktraces.length, 0, label);
    } else {
      assert.ok(report.stacktraces.length > 0, `${label}: no samples`);
    }
  }
  const id = profiling.start(withThrowingGetter('onlyFilteredStacktraces', fresh('filtered')));
  outerFrame(40);
  assert.ok(profiling.stop(id).stacktraces.length > 0, 'throwing getter');
});
