'use strict';
// What a running CPU profiler does to the lag of an idle loop: a timer every
// 10 ms and nothing else, with and without one profile running, in
// alternating rounds of one process. Beside `eventLoopLag` it prints Node's
// own performance.eventLoopUtilization() over the same round, which reads the
// same libuv idle-time account.
//   node bench/idle_lag.js [rounds=7] [intervalMicroseconds=1000]
const { performance } = require('perf_hooks');
const { metrics, profiling } = require('..');
const { spread } = require('./support/stats');

const ROUNDS = Number(process.argv[2]) || 7;
const INTERVAL_US = Number(process.argv[3]) || 1000;
const TICKS = 100;
const TICK_MS = 10;

function idleRound() {
  return new Promise((resolve) => {
    metrics.reset();
    const before = performance.eventLoopUtilization();
    let n = 0;
    const timer = setInterval(() => {
      if (++n < TICKS) return;
      clearInterval(timer);
      const lag = metrics.collect().eventLoopLag;
      const elu = performance.eventLoopUtilization(before);
      resolve({ perTurnMs: lag.average / 1e6, turns: lag.count, utilization: elu.utilization });
    }, TICK_MS);
  });
}

async function main() {
  metrics.start();
  const rows = { none: [], profiler: [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const condition of round % 2 ? ['profiler', 'none'] : ['none', 'profiler']) {
      const id = condition === 'profiler' ? profiling.start({ name: 'idle-lag', samplingIntervalMicroseconds: INTERVAL_US }) : null;
      await new Promise((r) => setTimeout(r, 50));
      rows[condition].push(await idleRound());
      if (id !== null) profiling.stop(id);
    }
  }
  console.log(`idle loop, ${TICKS} timer ticks of ${TICK_MS} ms per round, ${ROUNDS} rounds, profiler at ${INTERVAL_US} us; median [min-max]`);
  for (const [condition, list] of Object.entries(rows)) {
    console.log(
      `${condition.padEnd(9)} lag per turn ${spread(list.map((r) => r.perTurnMs), 2)} ms, ` +
        `turns ${spread(list.map((r) => r.turns))}, eventLoopUtilization ${spread(list.map((r) => r.utilization), 3)}`,
    );
  }
}

main();
