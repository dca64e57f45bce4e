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
// choose between two open activations.
//
// A slice that the event loop or the microtask queue ran leaves its
// activation open when it ends: what follows is Node's own glue, and when
// the next slice belongs to the same span, as the reactions of one request
// mostly do, no call is needed at all. The next slice of anything else
// closes it; so does a sweep, an immediate queued when an activation is left
// open, which runs before the loop can wait for I/O. So idle time is never
// covered. Slices that run nested in other code (a run, an AsyncResource
// scope) close theirs at once, since the code around them goes on.
const { createHooks } = require('./hooks');
const watch = require('./profiler_watch');
const { addonProfiling, loadedAddonProfiling } = require('./native');

const SWEEP = Object.freeze({ value: undefined, ids: undefined });

function createCoverage(storage, options = {}) {
  const given = options.profiling;
  const profiling = given === undefined ? addonProfiling() : given;
  const context = {};
  // The ids open around each nested slice, restored when it ends; the
  // outermost slice restores nothing, and fromLoop tells how it ends.
  const outers = [];
  let depth = 0;
  let fromLoop = false;
  let active;
  let sweepQueued = false;
  let on = false;
  let disabled = false;

  function switchTo(ids) {
    if (active !== undefined) profiling.exitContext(context);
    if (ids !== undefined) profiling.enterContext(context, ids.traceId, ids.spanId);
    active = ids;
  }

  function sweep() {
    sweepQueued = false;
  }

  // The start of a slice that runs with scope as its store; loop: the event
  // loop or the microtask queue runs it, so Node's glue follows its end.
  function enter(scope, loop) {
    const ids = scope === undefined ? undefined : scope.ids;
    if (depth === 0) fromLoop = loop;
    else outers[depth] = active;
    depth++;
    if (ids !== active) switchTo(ids);
  }

  // An end without a start seen (the hooks came on inside that slice) finds
  // the stack empty and does nothing.
  function after() {
    if (depth === 0) return;
    if (--depth > 0) {
      const outer = outers[depth];
      outers[depth] = undefined;
      if (outer !== active) switchTo(outer);
    } else if (active !== undefined) {
      if (!fromLoop) switchTo(undefined);
      else if (!sweepQueued) {
        // The sweep's slice has no span: its start closes what is open.
        sweepQueued = true;
        storage.run(SWEEP, setImmediate, sweep);
      }
    }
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
    enter(storage.getStore(), false);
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
