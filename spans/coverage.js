'use strict';
// Keeps the profiler told which span runs: every synchronous slice of
// JavaScript whose AsyncLocalStorage store carries span ids runs inside one
// activation of that span, and every other slice inside none.
//
// The store is a scope record { value, ids }, where ids is { traceId, spanId }
// (the texts to record, made once per span) or undefined. At most one
// activation is open at a time, on one context object of the coverage's
// own: a slice of another span closes the open one first, and the end of a
// nested slice reopens what ran around it, so the profiler never has to
// choose between two open activations, and a slice outside every span that
// runs nested in a span's slice is covered by none. An activation ends with
// its slice: between slices Node runs its own glue and waits for I/O, which
// no span should be charged with.
const { createHooks } = require('./hooks');
const watch = require('./profiler_watch');
const { addonProfiling, loadedAddonProfiling } = require('./native');

function createCoverage(storage, options = {}) {
  const given = options.profiling;
  const profiling = given === undefined ? addonProfiling() : given;
  const context = {};
  // The ids open around each nested slice, restored when it ends.
  const outers = [];
  let depth = 0;
  let active;
  let on = false;
  let disabled = false;

  function switchTo(ids) {
    if (active !== undefined) profiling.exitContext(context);
    if (ids !== undefined) profiling.enterContext(context, ids.traceId, ids.spanId);
    active = ids;
  }

  // The start of a slice that runs with scope as its store.
  function enter(scope) {
    const ids = scope === undefined ? undefined : scope.ids;
    outers[depth++] = active;
    if (ids !== active) switchTo(ids);
  }

  // An end without a start seen (the hooks came on inside that slice) finds
  // the stack empty and does nothing.
  function after() {
    if (depth === 0) return;
    const outer = outers[--depth];
    outers[depth] = undefined;
    if (outer !== active) switchTo(outer);
  }

  const hooks = createHooks(storage, enter, after);

  // Profilers just started have no open activation; stopped ones drop
  // theirs, so nothing needs closing when the last one stops.
  function follow(running) {
    if (disabled || running === on) return;
    on = running;
    outers.length = 0;
    depth = 0;
    active = undefined;
    if (running) hooks.enable();
    else hooks.disable();
  }

  watch.watch(profiling, given === undefined);
  if (given !== undefined) {
    // A test's object may forward to the add-on, whose profilers count too.
    const addon = loadedAddonProfiling();
    if (addon !== null) watch.watch(addon, true);
  }
  const stopFollowing = watch.onChange(follow);
  follow(watch.maybeRunning());

  function covered(fn, thisArg, args) {
    enter(storage.getStore());
    try {
      return Reflect.apply(fn, thisArg, args);
    } finally {
      after();
    }
  }

  return {
    // fn with scope as the store, its slice and continuations covered.
    run(scope, fn, thisArg, args) {
      if (!on) return storage.run(scope, Reflect.apply, fn, thisArg, args);
      return storage.run(scope, covered, fn, thisArg, args);
    },
    // scope stays the store for the rest of this slice and what it starts.
    enterWith(scope) {
      storage.enterWith(scope);
      // Outside a slice whose end is seen, nothing would close it again:
      // the rest of that slice stays uncovered rather than overcovered.
      if (on && depth > 0) {
        const ids = scope === undefined ? undefined : scope.ids;
        if (ids !== active) switchTo(ids);
      }
    },
    disable() {
      if (disabled) return;
      if (on) {
        if (active !== undefined) profiling.exitContext(context);
        hooks.disable();
      }
      on = false;
      disabled = true;
      active = undefined;
      outers.length = 0;
      depth = 0;
      stopFollowing();
    },
  };
}

module.exports = { createCoverage };
