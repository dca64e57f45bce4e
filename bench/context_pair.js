'use strict';
// Cost of one profiling.enterContext + profiling.exitContext pair around an
// empty piece of work, measured side by side with:
//   - the floor: the same two calls into a native function that does nothing
//     (bench/noop, a separate add-on built on first use);
//   - the anchor: AsyncLocalStorage.run of the same work;
//   - for reference, two no-op calls that each read uv_hrtime once, the one
//     clock read per call that context tracking needs.
// Then the RSS of a process that makes 10^6 pairs per round and collects.
//
//   node --expose-gc bench/context_pair.js [pairsPerMeasurement]
const { AsyncLocalStorage } = require('async_hooks');
const { noop, noopClock } = require('./noop/build.js').load();
const { profiling } = require('..');

const PAIRS = Number(process.argv[2]) || 500000;
const ROUNDS = 7;
const INTERVAL_US = 10000; // sampling only adds noise here; each collect scans buckets per sample

const trace = '0af7651916cd43dd8448eb211c80319c';
const otherTrace = '4bf92f3577b34da6a3ce929d0e0e4736';
const span = 'b7ad6b7169203331';
const ctx = {};
const als = new AsyncLocalStorage();
const store = { traceId: trace, spanId: span };
let sink = 0;
function work() {
  sink++;
}

// One loop per case, so that every call site stays monomorphic.
const loops = {
  noopPair(n) {
    for (let i = 0; i < n; i++) {
      noop(ctx, trace, span);
      work();
      noop(ctx);
    }
  },
  noopClockPair(n) {
    for (let i = 0; i < n; i++) {
      noopClock(ctx, trace, span);
      work();
      noopClock(ctx);
    }
  },
  pair(n) {
    for (let i = 0; i < n; i++) {
      profiling.enterContext(ctx, trace, span);
      work();
      profiling.exitContext(ctx);
    }
  },
  otherTracePair(n) {
    for (let i = 0; i < n; i++) {
      profiling.enterContext(ctx, otherTrace, span);
      work();
      profiling.exitContext(ctx);
    }
  },
  noopFreshContext(n) {
    for (let i = 0; i < n; i++) {
      const c = {};
      noop(c, trace, span);
      work();
      noop(c);
    }
  },
  pairFreshContext(n) {
    for (let i = 0; i < n; i++) {
      const c = {};
      profiling.enterContext(c, trace, span);
      work();
      profiling.exitContext(c);
    }
  },
  alsRun(n) {
    for (let i = 0; i < n; i++) als.run(store, work);
  },
};

function nsPerIteration(loop, n) {
  const t0 = process.hrtime.bigint();
  loop(n);
  return Number(process.hrtime.bigint() - t0) / n;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

// Runs the named loops interleaved, ROUNDS times, and returns the median
// ns per iteration of each. `between` runs untimed after every round.
function measure(names, between = () => {}) {
  const samples = Object.fromEntries(names.map((name) => [name, []]));
  for (const name of names) loops[name](PAIRS / 10); // warm up
  between();
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of names) samples[name].push(nsPerIteration(loops[name], PAIRS));
    between();
  }
  return Object.fromEntries(names.map((name) => [name, median(samples[name])]));
}

const rows = [];
function row(state, what, ns, floor) {
  rows.push({ state, what, ns, floor });
}

function printRows() {
  console.log(`${PAIRS} iterations per measurement, median of ${ROUNDS}; ns per pair\n`);
  const header = ['state', 'case', 'ns', 'x no-op pair', 'x ALS.run'];
  const alsNs = rows.find((r) => r.what === 'AsyncLocalStorage.run').ns;
  const lines = rows.map((r) => [
    r.state,
    r.what,
    r.ns.toFixed(1),
    r.floor ? (r.ns / r.floor).toFixed(2) : '',
    (r.ns / alsNs).toFixed(2),
  ]);
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const format = (cells) => cells.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(format(header));
  for (const line of lines) console.log(format(line));
}

function startProfiler(name, extra = {}) {
  return profiling.start({ name, samplingIntervalMicroseconds: INTERVAL_US, ...extra });
}

// No profiler exists yet: both calls return before reading any argument.
{
  const m = measure(['noopPair', 'pair', 'alsRun']);
  row('no profiler', 'no-op pair', m.noopPair);
  row('no profiler', 'enter+exit', m.pair, m.noopPair);
  row('no profiler', 'AsyncLocalStorage.run', m.alsRun, m.noopPair);
}

const first = startProfiler('bench-1');
{
  const collectAll = () => profiling.collect(first);
  const m = measure(
    ['noopPair', 'noopClockPair', 'pair', 'alsRun', 'noopFreshContext', 'pairFreshContext'],
    collectAll,
  );
  row('1 running', 'no-op pair', m.noopPair);
  row('1 running', 'no-op pair, uv_hrtime in each', m.noopClockPair, m.noopPair);
  row('1 running', 'enter+exit', m.pair, m.noopPair);
  row('1 running', 'AsyncLocalStorage.run', m.alsRun, m.noopPair);
  row('1 running', 'no-op pair, new context each', m.noopFreshContext);
  row('1 running', 'enter+exit, new context each', m.pairFreshContext, m.noopFreshContext);
}

const more = [startProfiler('bench-2'), startProfiler('bench-3'), startProfiler('bench-4')];
{
  const collectAll = () => [first, ...more].forEach((id) => profiling.collect(id));
  const m = measure(['noopPair', 'pair'], collectAll);
  row('4 running', 'no-op pair', m.noopPair);
  row('4 running', 'enter+exit', m.pair, m.noopPair);
}
for (const id of [first, ...more]) profiling.stop(id);

const filtering = startProfiler('bench-filtering', { onlyFilteredStacktraces: true });
profiling.addTraceIdFilter(filtering, trace);
{
  const m = measure(['noopPair', 'pair', 'otherTracePair'], () => profiling.collect(filtering));
  row('1 filtering', 'no-op pair', m.noopPair);
  row('1 filtering', 'enter+exit, trace in filter', m.pair, m.noopPair);
  row('1 filtering', 'enter+exit, trace not in filter', m.otherTracePair, m.noopPair);
}
profiling.stop(filtering);

printRows();
const onePair = rows.find((r) => r.state === '1 running' && r.what === 'enter+exit');
console.log(
  `\none running profiler: ${(onePair.ns / onePair.floor).toFixed(2)}x the no-op pair (goal: at most 3x)`,
);

// Memory: the arena keeps its blocks for the next run, so RSS should stop
// growing once the first round has touched them.
console.log('\nRSS with one running profiler, 10^6 pairs per round (MiB):');
console.log('round  before  after pairs  after collect  collect ms');
const mib = (bytes) => (bytes / 1048576).toFixed(1);
const rssProfiler = startProfiler('bench-rss');
for (let round = 1; round <= 5; round++) {
  if (global.gc) global.gc();
  const before = process.memoryUsage.rss();
  loops.pair(1e6);
  const afterPairs = process.memoryUsage.rss();
  const t0 = process.hrtime.bigint();
  profiling.collect(rssProfiler);
  const collectMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (global.gc) global.gc();
  const afterCollect = process.memoryUsage.rss();
  console.log(
    [String(round).padStart(5), mib(before).padStart(7), mib(afterPairs).padStart(12),
      mib(afterCollect).padStart(14), collectMs.toFixed(1).padStart(11)].join(''),
  );
}
profiling.stop(rssProfiler);
if (sink < 0) console.log(sink);
