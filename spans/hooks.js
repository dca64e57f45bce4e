'use strict';
// The cheapest way this Node offers to run a function at the start and end
// of every callback and promise reaction, told the AsyncLocalStorage store
// that the continuation runs with.
//
// Where AsyncLocalStorage keeps its store in the engine's continuation data
// (AsyncContextFrame: Node 24 on, Node 22 with --experimental-async-context-frame),
// the engine's promise hooks run with the reaction's store in place, and
// async_hooks is told to leave promises alone (trackPromises: false, where it
// exists): its per-promise bookkeeping is most of its cost. Its before hook
// sees the right store for timers, immediates, ticks and native callbacks,
// but AsyncResource.runInAsyncScope announces the scope before it switches
// to the resource's frame, so for those the store is read from the frame
// the resource keeps.
//
// Where AsyncLocalStorage is built on async_hooks (Node 20 and 22), async_hooks
// tracks every promise for it anyway, and its before hook runs with every
// continuation's store in place.
const asyncHooks = require('async_hooks');
const v8 = require('v8');

const { AsyncLocalStorage, AsyncResource, executionAsyncResource } = asyncHooks;

function storeInFrames() {
  return typeof AsyncLocalStorage.prototype._propagate !== 'function';
}

// An option that a Node without it ignores, and a Node with it validates.
function canLeavePromises() {
  try {
    asyncHooks.createHook({ trackPromises: null });
    return false;
  } catch {
    return true;
  }
}

// The key under which an AsyncResource keeps the frame it was created in.
function resourceFrameKey() {
  const resource = new AsyncResource('loopscope-probe', { requireManualDestroy: true });
  return Object.getOwnPropertySymbols(resource).find((s) => s.description === 'context_frame');
}

let mechanism = null;
function chosenMechanism() {
  if (mechanism === null) {
    const frames = storeInFrames();
    const promiseHooks = frames && canLeavePromises() && v8.promiseHooks !== undefined;
    mechanism = {
      name: promiseHooks ? 'async_hooks without promises, and promise hooks' : 'async_hooks',
      frames,
      promiseHooks,
      frameKey: frames ? resourceFrameKey() : undefined,
    };
  }
  return mechanism;
}

// While enabled: enter(store) at the start of every continuation, after()
// at its end.
function createHooks(storage, enter, after) {
  const { promiseHooks, frameKey } = chosenMechanism();
  let callbackBefore = () => enter(storage.getStore());
  if (frameKey !== undefined) {
    callbackBefore = () => {
      const resource = executionAsyncResource();
      if (!(frameKey in resource)) return enter(storage.getStore());
      const frame = resource[frameKey];
      return enter(frame === undefined ? undefined : frame.get(storage));
    };
  }
  const hook = asyncHooks.createHook(
    promiseHooks ? { before: callbackBefore, after, trackPromises: false } : { before: callbackBefore, after },
  );
  const reactionBefore = () => enter(storage.getStore());
  let stopPromiseHooks = null;
  return {
    enable() {
      hook.enable();
      if (promiseHooks && stopPromiseHooks === null) {
        const stopBefore = v8.promiseHooks.onBefore(reactionBefore);
        const stopAfter = v8.promiseHooks.onAfter(after);
        stopPromiseHooks = () => {
          stopBefore();
          stopAfter();
        };
      }
    },
    disable() {
      hook.disable();
      if (stopPromiseHooks !== null) {
        stopPromiseHooks();
        stopPromiseHooks = null;
      }
    },
  };
}

module.exports = { createHooks, chosenMechanism };
