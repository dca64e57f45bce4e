'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { PerformanceObserver, performance } = require('node:perf_hooks');
const { runChild, childJson } = require('./helpers/run_child');

const { metrics } = require('..');

const MS = 1e6;
const MB = 1 << 20;
const KINDS = ['all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];
// Engine GC type of each named kind, as perf_hooks reports it in entry.detail.kind.
const GC_TYPE = { scavenge: 1, mark_sweep_compact: 4, incremental_marking: 8, process_weak_callbacks: 16 };
const FIELDS = ['min', 'max', 'average', 'sum', 'count'];
const ZERO = { min: 0, max: 0, average: 0, sum: 0, count: 0 };

function aggregatesOf(report) {
  const list = [['eventLoopLag', report.eventLoopLag]];
  for (const kind of Object.keys(report.gc)) {
    list.push([`gc.${kind}.collected`, report.gc[kind].collected]);
    list.push([`gc.${kind}.duration`, report.gc[kind].duration]);
  }
  return list;
}

function assertShape(report) {
  assert.deepEqual(Object.keys(report), ['eventLoopLag', 'gc']);
  assert.deepEqual(Object.keys(report.gc), KINDS);
  for (const kind of KINDS) assert.deepEqual(Object.keys(report.gc[kind]), ['collected', 'duration']);
  for (const [where, aggregate] of aggregatesOf(report)) {
    assert.deepEqual(Object.keys(aggregate), FIELDS, where);
    for (const field of FIELDS) assert.ok(Number.isInteger(aggregate[field]), `${where}.${field}`);
  }
}

function turns(n) {
  return new Promise((resolve) => {
    let left = n;
    (function next() {
      if (--left <= 0) resolve();
      else setImmediate(next);
    })();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function busy(ms) {
  const end = performance.now() + ms;
  while (performance.now() < end);
}

// About 30 MB of small objects, dead as soon as the caller drops the result.
function garbage() {
  return Array.from({ length: 1e6 }, (_, i) => ({ i }));
}

test('before start: all aggregates read zero in the documented shape, and nothing is sampled', () => {
  const out = childJson(`
    const { metrics } = require(process.env.NATIVE_EXT_ROOT);
    const first = metrics.collect();
    global.gc();
    const resetResult = typeof metrics.reset();
    setTimeout(() => {
      console.log(JSON.stringify({ first, later: metrics.collect(), resetResult }));
    }, 20);
  `);
  for (const report of [out.first, out.later]) {
    assertShape(report);
    for (const [where, aggregate] of aggregatesOf(report)) assert.deepEqual(aggregate, ZERO, where);
  }
  assert.equal(out.resetResult, 'undefined');
});

test('surplus and hostile arguments change nothing and nothing throws', () => {
  const hostile = [
    1,
    'x',
    null,
    undefined,
    10n,
    Symbol('s'),
    () => {},
    {
      valueOf() {
        throw new Error('valueOf');
      },
      toString() {
        throw new Error('toString');
      },
    },
    new Proxy(
      {},
      {
        get() {
          throw new Error('get trap');
        },
        ownKeys() {
          throw new Error('ownKeys trap');
        },
      },
    ),
  ];
  assert.equal(metrics.start(...hostile), undefined);
  assert.equal(metrics.start(), undefined);

  // No loop turn can pass inside this synchronous block, so the lag figures hold still.
  const lag = metrics.collect().eventLoopLag;
  const withArgs = metrics.collect(...hostile);
  assertShape(withArgs);
  assert.deepEqual(withArgs.eventLoopLag, lag);

  assert.equal(metrics.reset(...hostile), undefined);
  assert.deepEqual(metrics.collect(...hostile).eventLoopLag, ZERO);
});

test('each collect returns fresh objects that the caller may change freely', async () => {
  metrics.start();
  await turns(5);
  const a = metrics.collect();
  const b = metrics.collect();
  assert.notEqual(a, b);
  assert.notEqual(a.gc, b.gc);
  for (const kind of KINDS) assert.notEqual(a.gc[kind], b.gc[kind]);
  const bAggregates = new Map(aggregatesOf(b));
  for (const [where, aggregate] of aggregatesOf(a)) assert.notEqual(aggregate, bAggregates.get(where));
  assert.deepEqual(a.eventLoopLag, b.eventLoopLag);

  a.eventLoopLag.count = -1;
  delete a.gc.all;
  a.gc.extra = {};
  const c = metrics.collect();
  assertShape(c);
  assert.deepEqual(c.eventLoopLag, b.eventLoopLag);
});

test('aggregates are self-consistent: average is the truncated integer mean', async () => {
  metrics.start();
  metrics.reset();
  let junk = garbage();
  junk = null;
  global.gc();
  global.gc({ type: 'minor' });
  for (let i = 0; i < 3e5; i++) junk = { i };
  await turns(20);
  const report = metrics.collect();
  assertShape(report);
  assert.ok(report.eventLoopLag.count > 0);
  assert.ok(report.gc.all.duration.count > 0);
  for (const [where, { min, max, average, sum, count }] of aggregatesOf(report)) {
    if (count === 0) {
      assert.deepEqual({ min, max, average, sum, count }, ZERO, where);
      continue;
    }
    assert.ok(min <= average && average <= max, where);
    assert.ok(Math.abs(sum) <= Number.MAX_SAFE_INTEGER, where);
    assert.equal(BigInt(average), BigInt(sum) / BigInt(count), where);
  }
  for (const kind of KINDS) {
    const { collected, duration } = report.gc[kind];
    assert.equal(collected.count, duration.count, kind);
    assert.ok(duration.min >= 0, kind);
  }
  // Every collection and every turn takes some time, and the first value
  // after a reset sets the minimum: a minimum of 0 would be the empty one.
  assert.ok(report.eventLoopLag.min > 0, `eventLoopLag.min ${report.eventLoopLag.min}`);
  assert.ok(report.gc.all.duration.min > 0, `gc.all.duration.min ${report.gc.all.duration.min}`);
});

test('one lag sample per loop turn, also after a second start', async () => {
  metrics.start();
  metrics.start();
  const n = 2000;
  metrics.reset();
  await turns(n);
  const { count } = metrics.collect().eventLoopLag;
  // A second pair of hooks would about double the count.
  assert.ok(Math.abs(count - n) <= n / 10, `count ${count} for ${n} turns`);
});

test('a callback that holds the thread 100 ms makes a lag sample of at least 100 ms', async (t) => {
  metrics.start();
  const phases = [
    ['timer', (fn) => setTimeout(fn, 5)],
    ['I/O callback', (fn) => fs.stat(process.execPath, fn)],
    ['immediate', (fn) => setImmediate(fn)],
  ];
  for (const [phase, schedule] of phases) {
    await t.test(phase, async () => {
      metrics.reset();
      await new Promise((resolve) =>
        schedule(() => {
          busy(100);
          resolve();
        }),
      );
      await turns(3);
      const { max } = metrics.collect().eventLoopLag;
      assert.ok(max >= 100 * MS, `max lag ${max / MS} ms`);
    });
  }
});

test('time spent waiting for a timer is not lag', async () => {
  metrics.start();
  await turns(2);
  metrics.reset();
  // The loop's own account of the same stretch: the lag samples add up to
  // its busy time and leave out the time it spent blocked waiting.
  const before = performance.eventLoopUtilization();
  await sleep(300);
  await turns(2);
  const { sum, count } = metrics.collect().eventLoopLag;
  const { idle, active } = performance.eventLoopUtilization(before);
  assert.ok(count >= 1);
  assert.ok(idle > 0, 'the loop never waited');
  assert.ok(
    sum / MS <= active + idle / 2,
    `lag ${sum / MS} ms over a stretch of ${active} ms busy and ${idle} ms waiting`,
  );
});

test('a late start gives sound first samples (fresh process)', async (t) => {
  // The loop idles 300 ms before metrics start, so idle time and clock readings
  // from before the start must not leak into the first samples.
  const starters = {
    timer: 'setTimeout(go, 300);',
    'I/O callback': 'setTimeout(() => fs.stat(process.execPath, go), 300);',
  };
  for (const [where, starter] of Object.entries(starters)) {
    await t.test(`started from a ${where}`, () => {
      const lag = childJson(`
        const fs = require('fs');
        const { metrics } = require(process.env.NATIVE_EXT_ROOT);
        function go() {
          const started = process.hrtime.bigint();
          metrics.start();
          let n = 0;
          (function next() {
            if (++n < 5) return setImmediate(next);
            setTimeout(() => {
              const lag = metrics.collect().eventLoopLag;
              const sinceStart = Number(process.hrtime.bigint() - started);
              console.log(JSON.stringify({ ...lag, sinceStart }));
            }, 20);
          })();
        }
        ${starter}
      `);
      assert.ok(lag.count >= 3, `count ${lag.count}`);
      assert.ok(lag.min >= 0, `min lag ${lag.min / MS} ms`);
      // Every sample lies within the time since the start, on the same clock.
      assert.ok(lag.sum <= lag.sinceStart, `lag ${lag.sum / MS} ms in ${lag.sinceStart / MS} ms since the start`);
    });
  }
});

test('full collections file under mark_sweep_compact and all, with the heap they freed', () => {
  metrics.start();
  let junk = garbage();
  metrics.reset();
  junk = null;
  global.gc();
  const { gc } = metrics.collect();
  assert.ok(gc.mark_sweep_compact.duration.count >= 1);
  assert.ok(gc.all.duration.count >= gc.mark_sweep_compact.duration.count);
  assert.ok(gc.mark_sweep_compact.collected.max >= 10 * MB, `${gc.mark_sweep_compact.collected.max} bytes`);
  assert.ok(gc.all.collected.max >= gc.mark_sweep_compact.collected.max);
});

test('scavenges are counted', () => {
  metrics.start();
  metrics.reset();
  global.gc({ type: 'minor' });
  let keep = null;
  for (let i = 0; i < 1e6; i++) keep = { i, next: keep && i % 100 ? keep : null };
  const { gc } = metrics.collect();
  assert.ok(keep);
  assert.ok(gc.scavenge.duration.count >= 1);
  assert.ok(gc.all.duration.count >= gc.scavenge.duration.count);
});

test('"all" counts every collection once; each named kind counts its own type', async () => {
  metrics.start();
  const entries = [];
  const observer = new PerformanceObserver((list) => entries.push(...list.getEntries()));
  observer.observe({ entryTypes: ['gc'] });
  try {
    await sleep(10);
    metrics.reset();
    const from = performance.now();
    for (let i = 0; i < 3; i++) global.gc();
    for (let i = 0; i < 3; i++) global.gc({ type: 'minor' });
    let keep = null;
    for (let i = 0; i < 1e6; i++) keep = { i, next: keep && i % 100 ? keep : null };
    const to = performance.now();
    const { gc } = metrics.collect();
    await sleep(50);

    const inWindow = entries.filter((e) => e.startTime >= from && e.startTime <= to);
    assert.ok(keep);
    assert.equal(gc.all.duration.count, inWindow.length);
    assert.equal(gc.all.collected.count, inWindow.length);
    let named = 0;
    for (const [kind, type] of Object.entries(GC_TYPE)) {
      const expected = inWindow.filter((e) => e.detail.kind === type).length;
      assert.equal(gc[kind].duration.count, expected, kind);
      named += gc[kind].duration.count;
    }
    assert.ok(gc.all.duration.count >= named);
  } finally {
    observer.disconnect();
  }
});

test('after reset a collect shows only what happened since, under the same names', async () => {
  metrics.start();
  let junk = garbage();
  await turns(3);
  junk = null;
  for (let i = 0; i < 3; i++) global.gc();
  const before = metrics.collect();
  assert.ok(before.eventLoopLag.count > 0);
  assert.ok(before.gc.mark_sweep_compact.duration.count >= 3);
  assert.ok(before.gc.mark_sweep_compact.collected.max >= 10 * MB);

  metrics.reset();
  const empty = metrics.collect();
  assertShape(empty);
  assert.deepEqual(empty.eventLoopLag, ZERO);
  assert.deepEqual(empty.gc.mark_sweep_compact, { collected: ZERO, duration: ZERO });

  global.gc();
  const after = metrics.collect();
  assertShape(after);
  const msc = after.gc.mark_sweep_compact;
  assert.ok(msc.duration.count >= 1 && msc.duration.count < 3, `count ${msc.duration.count}`);
  assert.ok(msc.collected.max < 10 * MB, `${msc.collected.max} bytes`);
});

test('a process that only starts metrics exits by itself', async (t) => {
  const scripts = {
    'start only': 'require(process.env.NATIVE_EXT_ROOT).metrics.start();',
    'start, then a short timer': `
      require(process.env.NATIVE_EXT_ROOT).metrics.start();
      setTimeout(() => {}, 20);`,
  };
  for (const [name, source] of Object.entries(scripts)) {
    await t.test(name, () => {
      const result = runChild(source, { timeout: 60000 });
      assert.equal(result.signal, null, `killed by ${result.signal} (did not exit by itself)`);
      assert.equal(result.status, 0, result.stderr);
    });
  }
});
