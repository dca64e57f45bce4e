'use strict';
// Memory of CPU profilers at scale: what a spike of open contexts leaves
// behind once its run ends. Each case runs in a fresh child process, whose
// resident size no other test disturbs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { childJson } = require('./helpers/run_child');

const MB = 1024 * 1024;

test('the memory of a spike of open contexts returns when its run ends', () => {
  // The contexts stay alive throughout, so the JavaScript heap is the same
  // before and after; only the profiler's own memory can differ.
  const result = childJson(`
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    const rss = () => { globalThis.gc(); return process.memoryUsage.rss(); };
    const trace = '0af7651916cd43dd8448eb211c80319c';
    const span = '00f067aa0ba902b7';
    const contexts = Array.from({ length: 250000 }, () => ({}));
    const hashes = new WeakMap();
    for (const c of contexts) hashes.set(c, 0);  // identity hashes exist before the baseline
    const id = profiling.start({ name: 'spike', samplingIntervalMicroseconds: 1000 });
    for (const c of contexts.slice(0, 1000)) {
      profiling.enterContext(c, trace, span);
      profiling.exitContext(c);
    }
    profiling.collect(id);
    const before = rss();
    for (const c of contexts) profiling.enterContext(c, trace, span);
    setTimeout(() => {
      // Each activation is filed into every 100 ms bucket it spans.
      for (const c of contexts) profiling.exitContext(c);
      const peak = rss();
      const report = profiling.stop(id);
      const after = rss();
      console.log(JSON.stringify({ before, peak, after, records: report.stacktraces.length }));
    }, 1000);
  `);
  assert.ok(result.records > 0);
  assert.ok(result.peak - result.before > 150 * MB, 'the spike took the memory it should');
  // Kept for life, the spike's memory stays at the peak (about 250 MB here).
  const grown = result.after - result.before;
  assert.ok(grown < 64 * MB, `RSS after the run: +${(grown / MB).toFixed(1)} MB`);
});
