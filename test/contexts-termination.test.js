'use strict';
// A vm timeout that fires inside user code run by enterContext's id
// conversions must end the script: the call stops at once, converts nothing
// more and records nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('vm');
const { profiling } = require('..');
const { newSpan, idsOf } = require('./fixtures/spans');

// Ids whose conversion to a string runs a user callback that never returns.
const hanging = {
  toString: '({ toString() { for (;;); } })',
  valueOf: '({ toString() { return {}; }, valueOf() { for (;;); } })',
  'Symbol.toPrimitive': '({ [Symbol.toPrimitive]() { for (;;); } })',
  getter: '({ get toString() { for (;;); } })',
  'Proxy trap': 'new Proxy({}, { get() { for (;;); } })',
};

test('a timeout inside an id conversion ends the script and records nothing', () => {
  const id = profiling.start({ name: 'termination', samplingIntervalMicroseconds: 1000 });
  const span = newSpan();
  const ctx = {};
  for (const [kind, expression] of Object.entries(hanging)) {
    for (const position of ['trace', 'span']) {
      const state = {};
      // The span id reports when it is read: after a termination in the
      // trace id nothing may convert it.
      const spanProbe = `({ toString() { state.spanRead = true; return ${JSON.stringify(span.spanId)}; } })`;
      const args =
        position === 'trace'
          ? `${expression}, ${spanProbe}`
          : `${JSON.stringify(span.traceId)}, ${expression}`;
      const script = `profiling.enterContext(ctx, ${args}); state.after = true;`;
      const where = `${kind} in the ${position} id`;
      assert.throws(
        () => vm.runInNewContext(script, { profiling, ctx, state }, { timeout: 50 }),
        { code: 'ERR_SCRIPT_EXECUTION_TIMEOUT' },
        where,
      );
      assert.equal(state.after, undefined, `${where}: the script ran on`);
      assert.equal(state.spanRead, undefined, `${where}: the span id was converted`);
      // Nothing was pushed, so this exit finds nothing to close.
      profiling.exitContext(ctx);
    }
  }
  const report = profiling.stop(id);
  assert.deepEqual(report.stacktraces.map(idsOf).filter(Boolean), []);
});
