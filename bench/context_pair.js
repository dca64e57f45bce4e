'use strict';
// Cost of one profiling.enterContext + profiling.exitContext pair around an
// empty piece of work, measured side by side in one process with:
//   - the floor: the same two calls into a native function that does nothing,
//     through NAN's wrapper and as a plain V8 callback (bench/noop, a separate
//     add-on built on first use);
//   - the peer: @datadog/pprof's time.setContext(labels) then
//     time.setContext({}), its wall profiler running with withContexts: true
//     (install with `npm install --prefix bench`; skipped when absent);
//   - the anchor: AsyncLocalStorage.run of the same work;
//   - for reference, two no-op calls that each read uv_hrtime once, the one
//     clock read per call that context tracking needs.
// Rounds interleave the cases; ratios are taken per round and given as the
// median with the range over rounds. Instructions per pair come from
// `perf stat`, or callgrind where there are no hardware counters (each case
// in its own process, N and 2N pairs, the difference over N); last, the RSS
// of a process that makes 10^6 pairs per round.
//
//   node --expose-gc bench/context_pair.js [pairsPerMeasurement]
//   node bench/context_pair.js --timed [pairsPerMeasurement]   timings only
//   node bench/context_pair.js --instructions [case...]        instruction counts only (the
//                                                              cases whose names contain one)
const { countedRegion, instructionTool, perUnit } = require('./support/perf_region');
const { median, spread } = require('./support/stats');
const { AsyncLocalStorage } = require('async_hooks');
const { noop, noopClock, plainNoop } = require('./noop/build.js').load();
const { profiling } = require('..');

const PAIRS = Number(process.argv[process.argv[2] === '--timed' ? 3 : 2]) || 500000;
const ROUNDS = 9;
const INTERVAL_US = 10000; // sampling only adds noise here; each collect scans buckets per sample
const IDLE_MANY = 1000;

let peer = null;
try {
  peer = require('@datadog/pprof').time;
} catch {
  // Not installed: the peer's rows are left out.
}

const trace = '0af7651916cd43dd8448eb211c80319c';
const otherTrace = '4bf92f3577b34da6a3ce929d0e0e4736';
const span = 'b7ad6b7169203331';
const ctx = {};
// Distinct id strings, one per pair in turn: every enter reads a new string.
const crypto = require('crypto');
const freshTraces = Array.from({ length: 1024 }, () => crypto.randomBytes(16).toString('hex'));
const freshSpans = Array.from({ length: 1024 }, () => crypto.randomBytes(8).toString('hex'));
const labels = { traceId: trace, spanId: span };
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
  plainNoopPair(n) {
    for (let i = 0; i < n; i++) {
      plainNoop(ctx, trace, span);
      work();
      plainNoop(ctx);
    }
  },
  noopClockPair(n) {
    for (let i = 0; i < n; i++) {
      noopClock(ctx, trace, span);
      work();
      noopClock(ctx);
    }
  },
  peerPair(n) {
    for (let i = 0; i < n; i++) {
      peer.setContext(labels);
      work();
      peer.setContext({});
    }
  },
  pair(n) {
    for (let i = 0; i < n; i++) {
      profiling.enterContext(ctx, trace, span);
      work();
      profiling.exitContext(ctx);
    }
  },
  freshIdsPair(n) {
    for (let i = 0; i < n; i++) {
      profiling.enterContext(ctx, freshTraces[i & 1023], freshSpans[i & 1023]);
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

let nameCount = 0;
function startProfiler(extra = {}) {
  return profiling.start({ name: `bench-${nameCount++}`, samplingIntervalMicroseconds: INTERVAL_US, ...extra });
}
function createIdle(count) {
  for (let i = 0; i < count; i++) {
    profiling.getOrCreateCpuProfiler({ name: `bench-idle-${nameCount++}`, samplingIntervalMicroseconds: INTERVAL_US });
  }
}
function startPeer() {
  if (peer) peer.start({ withContexts: true, intervalMicros: INTERVAL_US });
}

function nsPerIteration(loop, n) {
  const t0 = process.hrtime.bigint();
  loop(n);
  return Number(process.hrtime.bigint() - t0) / n;
}

// Runs the named loops interleaved, ROUNDS times (the order rotating), and
// returns the ns per iteration of each round. `between` runs untimed after
// every round.
function measure(names, between = () => {}) {
  names = names.filter((name) => peer || name !== 'peerPair');
  const samples = Object.fromEntries(names.map((name) => [name, []]));
  for (const name of names) loops[name](PAIRS / 10); // warm up
  between();
  for (let round = 0; round < ROUNDS; round++) {
    for (let k = 0; k < names.length; k++) {
      const name = names[(round + k) % names.length];
      samples[name].push(nsPerIteration(loops[name], PAIRS));
    }
    between();
  }
  return samples;
}

// Median and range of the per-round ratios a[i] / b[i].
function ratio(a, b) {
  if (!a || !b) return '';
  const r = a.map((x, i) => x / b[i]);
  return `${median(r).toFixed(2)} [${Math.min(...r).toFixed(2)}-${Math.max(...r).toFixed(2)}]`;
}

const rows = [];
function row(state, what, samples, floor, peerSamples) {
  if (!samples) return;
  rows.push({ state, what, ns: median(samples), xFloor: ratio(samples, floor), xPeer: ratio(samples, peerSamples) });
}

function printTable(header, lines) {
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const format = (cells) => cells.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(format(header));
  for (const line of lines) console.log(format(line));
}

function timed() {
  startPeer();
  // No profiler exists yet: both calls return before reading any argument.
  {
    const m = measure(['noopPair', 'pair', 'alsRun']);
    row('no profiler', 'no-op pair (NAN)', m.noopPair);
    row('no profiler', 'enter+exit', m.pair, m.noopPair);
    row('no profiler', 'AsyncLocalStorage.run', m.alsRun, m.noopPair);
  }
  createIdle(1);
  {
    const m = measure(['noopPair', 'pair']);
    row('1 idle', 'no-op pair (NAN)', m.noopPair);
    row('1 idle', 'enter+exit', m.pair, m.noopPair);
  }
  const first = startProfiler();
  {
    const collectAll = () => profiling.collect(first);
    const m = measure(
      ['noopPair', 'plainNoopPair', 'noopClockPair', 'peerPair', 'pair', 'freshIdsPair', 'alsRun',
        'noopFreshContext', 'pairFreshContext'],
      collectAll,
    );
    row('1 running', 'no-op pair (NAN)', m.noopPair);
    row('1 running', 'no-op pair (plain V8 callback)', m.plainNoopPair, m.noopPair);
    row('1 running', 'no-op pair, uv_hrtime in each', m.noopClockPair, m.noopPair);
    row('1 running', 'peer: pprof setContext pair', m.peerPair, m.noopPair, m.peerPair);
    row('1 running', 'enter+exit', m.pair, m.noopPair, m.peerPair);
    row('1 running', 'enter+exit, new id strings each', m.freshIdsPair, m.noopPair, m.peerPair);
    row('1 running', 'AsyncLocalStorage.run', m.alsRun, m.noopPair, m.peerPair);
    row('1 running', 'no-op pair, new context each', m.noopFreshContext);
    row('1 running', 'enter+exit, new context each', m.pairFreshContext, m.noopFreshContext);
  }
  const more = [startProfiler(), startProfiler(), startProfiler()];
  {
    const collectAll = () => [first, ...more].forEach((id) => profiling.collect(id));
    const m = measure(['noopPair', 'pair'], collectAll);
    row('4 running', 'no-op pair (NAN)', m.noopPair);
    row('4 running', 'enter+exit', m.pair, m.noopPair);
  }
  for (const id of [first, ...more]) profiling.stop(id);

  const filtering = startProfiler({ onlyFilteredStacktraces: true });
  profiling.addTraceIdFilter(filtering, trace);
  {
    const m = measure(['noopPair', 'pair', 'otherTracePair'], () => profiling.collect(filtering));
    row('1 filtering', 'no-op pair (NAN)', m.noopPair);
    row('1 filtering', 'enter+exit, trace in filter', m.pair, m.noopPair);
    row('1 filtering', 'enter+exit, trace not in filter', m.otherTracePair, m.noopPair);
  }
  profiling.stop(filtering);

  createIdle(IDLE_MANY - 7);
  {
    const m = measure(['noopPair', 'pair']);
    row(`${IDLE_MANY} idle`, 'no-op pair (NAN)', m.noopPair);
    row(`${IDLE_MANY} idle`, 'enter+exit', m.pair, m.noopPair);
  }
  const last = startProfiler();
  {
    const m = measure(['noopPair', 'pair'], () => profiling.collect(last));
    row(`1 running, ${IDLE_MANY} idle`, 'no-op pair (NAN)', m.noopPair);
    row(`1 running, ${IDLE_MANY} idle`, 'enter+exit', m.pair, m.noopPair);
  }
  profiling.stop(last);

  console.log(`${PAIRS} iterations per measurement, ${ROUNDS} interleaved rounds; ns per pair (median),`);
  console.log('ratios per round: median [min-max]\n');
  printTable(
    ['state', 'case', 'ns', 'x no-op pair', 'x peer pair'],
    rows.map((r) => [r.state, r.what, r.ns.toFixed(1), r.xFloor, r.xPeer]),
  );
  const one = rows.find((r) => r.state === '1 running' && r.what === 'enter+exit');
  console.log(
    `\none running profiler: enter+exit ${one.xFloor} x the NAN no-op pair (goal: at most 2.5)` +
      (peer ? `, ${one.xPeer} x the peer's pair (goal: at most 1.0, moonshot 0.8)` : ''),
  );
}

// Instructions per pair: a child process per case and state counts N and
// then 2N pairs (bench/support/perf_region.js).
const STATES = {
  none() {},
  idle1() {
    createIdle(1);
  },
  running1() {
    startProfiler();
  },
  idleMany() {
    createIdle(IDLE_MANY);
  },
  running1IdleMany() {
    createIdle(IDLE_MANY - 1);
    startProfiler();
  },
};
const INSTRUCTION_CASES = [
  ['no-op pair (NAN)', 'running1', 'noopPair'],
  ['no-op pair (plain V8 callback)', 'running1', 'plainNoopPair'],
  ['peer: pprof setContext pair', 'running1', 'peerPair'],
  ['enter+exit, no profiler', 'none', 'pair'],
  ['enter+exit, 1 idle', 'idle1', 'pair'],
  ['enter+exit, 1 running', 'running1', 'pair'],
  ['enter+exit, 1 running, new id strings each', 'running1', 'freshIdsPair'],
  [`enter+exit, ${IDLE_MANY} idle`, 'idleMany', 'pair'],
  [`enter+exit, 1 running + ${IDLE_MANY - 1} idle`, 'running1IdleMany', 'pair'],
];

function child(state, loop, n, ctlPath, ackPath) {
  startPeer();
  STATES[state]();
  loops[loop](1000); // warm up
  if (ctlPath === 'callgrind') {
    // Under valgrind the compiler threads run only when the main thread
    // yields: calls with pauses between them let the optimized loop arrive
    // before the count starts, not in the middle of it.
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (let i = 0; i < 10; i++) {
      loops[loop](10000);
      Atomics.wait(pause, 0, 0, 20);
    }
  }
  countedRegion(ctlPath, ackPath, () => loops[loop](n));
}

function instructions(only = []) {
  const tool = instructionTool();
  if (!tool) {
    console.log('\n(neither perf stat nor callgrind counts here: instruction counts skipped)');
    return;
  }
  // Callgrind is exact but slow: fewer and shorter repetitions.
  const n = tool === 'perf' ? 200000 : 50000;
  const reps = tool === 'perf' ? 5 : 3;
  const results = [];
  for (const [what, state, loop] of INSTRUCTION_CASES) {
    if (loop === 'peerPair' && !peer) continue;
    if (only.length > 0 && !only.some((o) => what.includes(o))) continue;
    const perPair = perUnit((count) => [__filename, '--child', state, loop, String(count)], n, reps);
    if (perPair) results.push({ what, perPair });
    // Callgrind takes minutes a case: each figure as it comes.
    if (tool !== 'perf') console.error(`${what}: ${perPair ? spread(perPair) : 'failed'}`);
  }
  const byName = Object.fromEntries(results.map((r) => [r.what, median(r.perPair)]));
  const floor = byName['no-op pair (NAN)'];
  const peerCount = byName['peer: pprof setContext pair'];
  console.log(
    `\nuser instructions per pair, main thread (${tool}; (count(2N) - count(N)) / N, N = ${n}; median of ${reps} [range])`,
  );
  printTable(
    ['case', 'instructions', 'x no-op pair', 'x peer pair'],
    results.map((r) => {
      const m = median(r.perPair);
      return [r.what, spread(r.perPair), floor ? (m / floor).toFixed(2) : '', peerCount ? (m / peerCount).toFixed(2) : ''];
    }),
  );
}

// Memory: the arena keeps its blocks for the next run, so RSS should stop
// growing once the first round has touched them.
function memory() {
  console.log('\nRSS with one running profiler, 10^6 pairs per round (MiB):');
  console.log('round  before  after pairs  after collect  collect ms');
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const rssProfiler = startProfiler();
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
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5]), process.argv[6], process.argv[7]);
} else if (process.argv[2] === '--instructions') {
  instructions(process.argv.slice(3));
} else if (process.argv[2] === '--timed') {
  timed();
} else {
  // Counted first: children cannot be spawned once this process holds the
  // address space of a thousand profilers' arenas.
  instructions();
  timed();
  memory();
}
if (sink < 0) console.log(sink);
