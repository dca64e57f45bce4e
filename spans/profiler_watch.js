'use strict';
// Whether any CPU profiler may be running, so that span tracking costs
// nothing while none does. The add-on has no query for it: the watch wraps
// the start and stop functions of each profiling object it is shown, and
// counts the profilers started through them.
//
// A profiler that was started before the watch began cannot be seen. The
// add-on's own object is probed when first watched: once it holds any
// profiler, started or not, the watch cannot rule one out and answers
// "maybe running" for good, which keeps attribution right at the price of
// the calls.
const running = new Set();
const watched = new WeakSet();
const listeners = new Set();
let unknown = false;
let was = false;

function maybeRunning() {
  return unknown || running.size > 0;
}

function changed() {
  const now = maybeRunning();
  if (now === was) return;
  was = now;
  for (const listener of listeners) listener(now);
}

// The add-on converts ids that are not strings only once it holds a
// profiler (and never records ids that convert to the empty text), so an
// object id whose conversion is seen tells that profilers exist.
const probeContext = {};
function holdsProfilers(profiling) {
  let read = false;
  const id = {
    toString() {
      read = true;
      return '';
    },
  };
  profiling.enterContext(probeContext, id, id);
  return read;
}

// The id that the add-on reads from a call's first argument (Int32Value),
// or undefined when telling it would run user code a second time.
function profilerId(value) {
  const type = typeof value;
  if (type === 'number' || type === 'string' || type === 'boolean' || value == null) return Number(value) | 0;
  return undefined;
}

function wrap(profiling, name, after) {
  const original = profiling[name];
  if (typeof original !== 'function') return false;
  const wrapper = {
    [name](...args) {
      const result = Reflect.apply(original, this, args);
      after(args[0], result);
      changed();
      return result;
    },
  }[name];
  try {
    profiling[name] = wrapper;
  } catch {
    return false;
  }
  return profiling[name] === wrapper;
}

function started(id) {
  if (id === undefined) unknown = true;
  else running.add(id);
}

// probe: the object is the add-on's own, whose registry may hold profilers
// that were started before this.
function watch(profiling, probe) {
  if (profiling === null || typeof profiling !== 'object' || watched.has(profiling)) return;
  watched.add(profiling);
  if (probe && holdsProfilers(profiling)) unknown = true;
  const wrapped = [
    wrap(profiling, 'start', (options, id) => typeof id === 'number' && running.add(id)),
    wrap(profiling, 'startCpuProfiler', (id, ok) => ok === true && started(profilerId(id))),
    wrap(profiling, 'stop', (id) => running.delete(profilerId(id))),
  ];
  if (wrapped.includes(false)) unknown = true;
  changed();
}

// listener(maybeRunning) on every change; returns the function that removes it.
function onChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

module.exports = { watch, maybeRunning, onChange };
