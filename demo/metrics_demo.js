'use strict';
// Runtime metrics: event loop lag and garbage collections of a short workload
// with timers, allocation and one callback that blocks the loop for 50 ms.
const { printTable, ms, bytes } = require('./table');

const sleep = (delay) => new Promise((resolve) => setTimeout(resolve, delay));

function busy(duration) {
  const end = Date.now() + duration;
  while (Date.now() < end);
}

async function workload() {
  // Timers that do a little work each.
  for (let i = 0; i < 20; i++) {
    await sleep(5);
    JSON.stringify(Array.from({ length: 1000 }, (_, k) => ({ k })));
  }
  // Short-lived garbage (young collections), then a large retained set that
  // is dropped again (full collections).
  let retained = [];
  for (let round = 0; round < 8; round++) {
    for (let i = 0; i < 200000; i++) retained.push({ round, i, text: `item ${i}` });
    await sleep(1);
  }
  retained = null;
  await sleep(20);
  for (let i = 0; i < 400000; i++) retained = { i, next: i % 64 ? retained : null };
  // One callback that blocks the loop.
  await new Promise((resolve) =>
    setTimeout(() => {
      busy(50);
      resolve();
    }, 10),
  );
  await sleep(10);
}

async function runMetricsDemo(native) {
  const { metrics } = native;
  metrics.start();
  metrics.reset();
  const started = process.hrtime.bigint();
  await workload();
  const report = metrics.collect();
  const elapsed = Number(process.hrtime.bigint() - started);

  console.log(`Runtime metrics of a ${ms(elapsed)} ms workload (metrics.collect())`);
  const lag = report.eventLoopLag;
  printTable(
    'Event loop lag per turn (ms)',
    ['', 'count', 'min', 'avg', 'max', 'total'],
    [['eventLoopLag', lag.count, ms(lag.min), ms(lag.average), ms(lag.max), ms(lag.sum)]],
  );
  printTable(
    'Garbage collection by kind (duration in ms; collected = used heap before - after)',
    ['kind', 'count', 'min', 'avg', 'max', 'total', 'collected'],
    Object.entries(report.gc).map(([kind, { duration, collected }]) => [
      kind,
      duration.count,
      ms(duration.min),
      ms(duration.average),
      ms(duration.max),
      ms(duration.sum),
      bytes(collected.sum),
    ]),
  );
  return report;
}

module.exports = { runMetricsDemo };
