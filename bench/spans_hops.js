'use strict';
// Cost of one async hop under a span: a promise reaction (await), a
// setImmediate callback and a process.nextTick callback, each continuing
// the span of the chain it belongs to, measured for:
//   - none: the same chain with no span at all;
//   - als: AsyncLocalStorage.run around the chain, nothing else;
//   - tracker: the span tracker's run, with a CPU profiler running, so that
//     every hop opens and closes an activation;
//   - tracker, no profiler: the same tracker while no profiler runs;
//   - peer: @datadog/pprof's time.runWithContext, its wall profiler running
//     with withContexts: true (AsyncContextFrame only: Node 24 on; install
//     with `npm install --prefix bench`, skipped when missing).
// Every condition runs in a process of its own (hooks are process-wide),
// the processes of a round one after another, the order rotating. Time per
// hop is the median over rounds; instructions per hop come from callgrind,
// main thread only, as (count(2N) - count(N)) / N.
//
//   node bench/spans_hops.js [rounds]
//   node bench/spans_hops.js --timed | --instructions
const path = require('path');
const { spawnSync } = require('child_process');
const { median, spread } = require('./support/stats');
const callgrind = require('./support/perf_region');

const KINDS = ['await', 'setImmediate', 'nextTick'];
const CONDITIONS = {
  none: 'no span',
  als: 'AsyncLocalStorage.run',
  tracker: 'span tracker, profiler running',
  trackerIdle: 'span tracker, no profiler',
  peer: 'peer runWithContext, wall profiler running',
};
const SPAN = { traceId: '0af7651916cd43dd8448eb211c80319c', spanId: 'b7ad6b7169203331' };
// The sampler only adds noise to a per-hop figure, and under callgrind,
// where time runs some 50 times slower, far more of it.
const INTERVAL_US = process.argv.includes('--counted') ? 1000000 : 10000;

function peerTime() {
  try {
    return require(path.join(__dirname, 'node_modules', '@datadog', 'pprof')).time;
  } catch {
    return null;
  }
}

function peerUsable() {
  return peerTime() !== null && typeof require('async_hooks').AsyncLocalStorage.prototype._propagate !== 'function';
}

// ---- child ----

function chains() {
  return {
    async await(n) {
      for (let i = 0; i < n; i++) await null;
    },
    setImmediate(n) {
      return new Promise((resolve) => {
        let left = n;
        const next = () => (--left > 0 ? setImmediate(next) : resolve());
        setImmediate(next);
      });
    },
    nextTick(n) {
      return new Promise((resolve) => {
        let left = n;
        const next = () => (--left > 0 ? process.nextTick(next) : resolve());
        process.nextTick(next);
      });
    },
  };
}

// How the chain is started under the condition's span.
function runnerFor(condition) {
  if (condition === 'none') return (fn, n) => fn(n);
  if (condition === 'als') {
    const als = new (require('async_hooks').AsyncLocalStorage)();
    return (fn, n) => als.run(SPAN, fn, n);
  }
  if (condition === 'tracker' || condition === 'trackerIdle') {
    if (condition === 'tracker') {
      require('..').profiling.start({ name: 'hops', samplingIntervalMicroseconds: INTERVAL_US });
    }
    const tracker = require('../spans').createSpanTracker();
    return (fn, n) => tracker.run(SPAN, fn, n);
  }
  const time = peerTime();
  time.start({ withContexts: true, useCPED: true, intervalMicros: INTERVAL_US });
  return (fn, n) => time.runWithContext(SPAN, fn, n);
}

async function child(condition, kind, hops, counted) {
  const run = runnerFor(condition);
  const chain = chains()[kind];
  await run(chain, hops); // warm up
  if (counted) {
    callgrind.unitsOnRequest((n) => run(chain, n));
    return;
  }
  const t0 = process.hrtime.bigint();
  await run(chain, hops);
  console.log(Number(process.hrtime.bigint() - t0) / hops);
  process.exit(0);
}

// ---- parent ----

const HOPS = { await: 1000000, setImmediate: 200000, nextTick: 1000000 };

function conditions() {
  return Object.keys(CONDITIONS).filter((c) => c !== 'peer' || peerUsable());
}

function timeOnce(condition, kind) {
  const r = spawnSync(process.execPath, [__filename, '--child', condition, kind, String(HOPS[kind])], {
    encoding: 'utf8',
    cwd: path.join(__dirname, '..'),
  });
  if (r.status !== 0) throw new Error(`${condition} ${kind}: ${r.stderr}`);
  return Number(r.stdout.trim().split('\n').pop());
}

function timed(rounds) {
  const names = conditions();
  const ns = {};
  for (const kind of KINDS) for (const c of names) ns[`${c}/${kind}`] = [];
  for (let round = 0; round < rounds; round++) {
    for (const kind of KINDS) {
      for (let k = 0; k < names.length; k++) {
        const c = names[(round + k) % names.length];
        ns[`${c}/${kind}`].push(timeOnce(c, kind));
      }
    }
  }
  console.log(`ns per hop, median [min-max] of ${rounds} interleaved rounds (a process per condition and round)`);
  printTable(names, (c, kind) => spread(ns[`${c}/${kind}`], 1));
  console.log('extra ns per hop over AsyncLocalStorage.run alone, median of per-round differences:');
  printTable(
    names.filter((c) => c !== 'als' && c !== 'none'),
    (c, kind) => median(ns[`${c}/${kind}`].map((x, i) => x - ns[`als/${kind}`][i])).toFixed(1),
  );
}

async function instructions(reps) {
  if (!callgrind.callgrindAvailable()) {
    console.log('(valgrind is not available here: instruction counts skipped)');
    return;
  }
  const names = conditions();
  const hops = { await: 40000, setImmediate: 8000, nextTick: 40000 };
  const per = {};
  for (const kind of KINDS) {
    for (const c of names) {
      per[`${c}/${kind}`] = await callgrind.perUnitLive(
        ['--expose-gc', __filename, '--child', c, kind, String(hops[kind]), '--counted'],
        hops[kind],
        reps,
        { cwd: path.join(__dirname, '..') },
      );
    }
  }
  console.log(
    `\ninstructions per hop, main thread (callgrind; (count(2N) - count(N)) / N; median [min-max] of ${reps})`,
  );
  printTable(names, (c, kind) => spread(per[`${c}/${kind}`]));
  console.log('extra instructions per hop over AsyncLocalStorage.run alone:');
  printTable(
    names.filter((c) => c !== 'als' && c !== 'none'),
    (c, kind) => (median(per[`${c}/${kind}`]) - median(per[`als/${kind}`])).toFixed(0),
  );
}

function printTable(names, cell) {
  const rows = names.map((c) => [CONDITIONS[c], ...KINDS.map((k) => cell(c, k))]);
  const header = ['condition', ...KINDS];
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((x, i) => (i === 0 ? x.padEnd(widths[i]) : x.padStart(widths[i]))).join('  ');
  console.log(`  ${line(header)}`);
  for (const r of rows) console.log(`  ${line(r)}`);
}

async function main() {
  const args = process.argv.slice(2);
  const only = args.find((a) => a.startsWith('--'));
  const rounds = Number(args.find((a) => !a.startsWith('--'))) || 7;
  console.log(`Node ${process.version}`);
  if (only !== '--instructions') timed(rounds);
  if (only !== '--timed') await instructions(3);
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4], Number(process.argv[5]), process.argv[6] === '--counted');
} else {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
