'use strict';
// An OpenTelemetry ContextManager on AsyncLocalStorage, as the one of
// @opentelemetry/context-async-hooks, that also keeps the CPU profiler told
// of the active span: every synchronous slice that runs with a context whose
// span context is valid is attributed to that span.
const { AsyncLocalStorage } = require('async_hooks');
const { EventEmitter } = require('events');
const { createCoverage } = require('../spans/coverage');
const { traceIdText, spanIdText } = require('../spans/ids');

let api = null;
function otelApi() {
  if (api === null) api = require('@opentelemetry/api');
  return api;
}

const ADD_LISTENER = ['addListener', 'on', 'once', 'prependListener', 'prependOnceListener'];

// The ids to record for a span context, or undefined when it names no valid
// span (the slices of that context then count as outside every span). The
// API checks the ids of a valid span context as hex of the right lengths,
// in either case.
function idsOf(spanContext) {
  if (spanContext === undefined || !api.isSpanContextValid(spanContext)) return undefined;
  const { traceId, spanId } = spanContext;
  if (typeof traceId === 'string' && typeof spanId === 'string') {
    return { traceId: traceId.toLowerCase(), spanId: spanId.toLowerCase() };
  }
  try {
    return { traceId: traceIdText(traceId), spanId: spanIdText(spanId) };
  } catch {
    return undefined;
  }
}

class LoopscopeContextManager {
  // options.profiling: the profiling object to call instead of the add-on's (tests).
  constructor(options = {}) {
    this._options = options;
    this._storage = new AsyncLocalStorage();
    this._coverage = null;
    this._listeners = Symbol('LoopscopeListeners');
    this._wrapping = false;
    // The last context entered and its scope, and the last span context
    // seen and its ids: the contexts made while one span is active mostly
    // share it, and its ids are made once.
    this._lastContext = undefined;
    this._lastScope = undefined;
    this._lastSpanContext = undefined;
    this._lastIds = undefined;
  }

  _scopeOf(context) {
    if (context === this._lastContext) return this._lastScope;
    const spanContext = otelApi().trace.getSpanContext(context);
    if (spanContext !== this._lastSpanContext) {
      this._lastSpanContext = spanContext;
      this._lastIds = idsOf(spanContext);
    }
    const scope = { value: context, ids: this._lastIds };
    this._lastContext = context;
    this._lastScope = scope;
    return scope;
  }

  active() {
    const scope = this._storage.getStore();
    return scope === undefined ? otelApi().ROOT_CONTEXT : scope.value;
  }

  with(context, fn, thisArg, ...args) {
    const scope = this._scopeOf(context);
    if (this._coverage === null) return this._storage.run(scope, Reflect.apply, fn, thisArg == null ? null : thisArg, args);
    return this._coverage.run(scope, fn, thisArg == null ? null : thisArg, args);
  }

  // Makes context the active one for the rest of this slice and what it
  // starts, until the returned token's dispose().
  attach(context) {
    const previous = this._storage.getStore();
    const scope = this._scopeOf(context);
    if (this._coverage === null) this._storage.enterWith(scope);
    else this._coverage.enterWith(scope);
    let disposed = false;
    return {
      dispose: () => {
        if (disposed) return;
        disposed = true;
        if (this._coverage === null) this._storage.enterWith(previous);
        else this._coverage.enterWith(previous);
      },
    };
  }

  bind(context, target) {
    if (target instanceof EventEmitter) return this._bindEmitter(context, target);
    if (typeof target === 'function') return this._bindFunction(context, target);
    return target;
  }

  enable() {
    if (this._coverage === null) this._coverage = createCoverage(this._storage, { profiling: this._options.profiling });
    return this;
  }

  disable() {
    if (this._coverage !== null) {
      this._coverage.disable();
      this._coverage = null;
    }
    this._storage.disable();
    return this;
  }

  _bindFunction(context, target) {
    const manager = this;
    const bound = function (...args) {
      return manager.with(context, () => Reflect.apply(target, this, args));
    };
    Object.defineProperty(bound, 'length', { configurable: true, enumerable: false, writable: false, value: target.length });
    return bound;
  }

  // Every listener added to the emitter from now on runs with context.
  _bindEmitter(context, emitter) {
    if (emitter[this._listeners] !== undefined) return emitter;
    emitter[this._listeners] = Object.create(null);
    for (const name of ADD_LISTENER) {
      if (emitter[name] !== undefined) emitter[name] = this._patchAdd(emitter, emitter[name], context);
    }
    if (typeof emitter.removeListener === 'function') emitter.removeListener = this._patchRemove(emitter, emitter.removeListener);
    if (typeof emitter.off === 'function') emitter.off = this._patchRemove(emitter, emitter.off);
    if (typeof emitter.removeAllListeners === 'function') {
      emitter.removeAllListeners = this._patchRemoveAll(emitter, emitter.removeAllListeners);
    }
    return emitter;
  }

  _patchAdd(emitter, original, context) {
    const manager = this;
    return function (event, listener) {
      // once() adds its own wrapper through on(): that one is left alone, so
      // that removeListener still recognises it.
      if (manager._wrapping) return original.call(this, event, listener);
      const byEvent = emitter[manager._listeners];
      const bound = byEvent[event] || (byEvent[event] = new WeakMap());
      const patched = manager.bind(context, listener);
      bound.set(listener, patched);
      manager._wrapping = true;
      try {
        return original.call(this, event, patched);
      } finally {
        manager._wrapping = false;
      }
    };
  }

  _patchRemove(emitter, original) {
    const manager = this;
    return function (event, listener) {
      const bound = emitter[manager._listeners][event];
      if (bound === undefined) return original.call(this, event, listener);
      return original.call(this, event, bound.get(listener) || listener);
    };
  }

  _patchRemoveAll(emitter, original) {
    const manager = this;
    return function (event) {
      if (arguments.length === 0) emitter[manager._listeners] = Object.create(null);
      else delete emitter[manager._listeners][event];
      return original.apply(this, arguments);
    };
  }
}

module.exports = { LoopscopeContextManager };
