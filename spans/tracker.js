'use strict';
// A span tracker: run(span, fn) makes span the current one for fn and for
// everything that continues from it (promises, timers, I/O callbacks,
// AsyncResource-bound listeners), and keeps the CPU profiler told of it.
const { AsyncLocalStorage } = require('async_hooks');
const { spanIds, describe } = require('./ids');
const { createCoverage } = require('./coverage');

function createSpanTracker(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`createSpanTracker: options must be an object (got ${describe(options)})`);
  }
  const storage = new AsyncLocalStorage();
  const coverage = createCoverage(storage, { profiling: options.profiling });
  // The scope of the span run last: running the same span again, as
  // callbacks that re-enter their span do, converts nothing (unless its
  // ids were changed meanwhile).
  let last = { span: null, traceId: undefined, spanId: undefined, scope: undefined };

  function scopeOf(span) {
    if (span === undefined || span === null) return undefined;
    if (span === last.span && span.traceId === last.traceId && span.spanId === last.spanId) return last.scope;
    const scope = { value: span, ids: spanIds(span) };
    last = { span, traceId: span.traceId, spanId: span.spanId, scope };
    return scope;
  }

  return {
    run(span, fn, ...args) {
      if (typeof fn !== 'function') throw new TypeError(`run: fn must be a function (got ${describe(fn)})`);
      return coverage.run(scopeOf(span), fn, null, args);
    },
    current() {
      const scope = storage.getStore();
      return scope === undefined ? undefined : scope.value;
    },
    disable() {
      coverage.disable();
    },
  };
}

module.exports = { createSpanTracker };
