'use strict';
// Span attribution at work: a few concurrent "requests", each with its own
// trace, take turns on the JavaScript thread in short synchronous slices.
// Every slice is announced with enterContext/exitContext, one profiler
// samples at 500 us, and the report is folded into a per-trace table.
const crypto = require('crypto');
const { setImmediate: nextTurn } = require('timers/promises');

// Each function burns CPU in its own loop, so that it is the leaf frame of
// the samples taken while it runs.
function parseCart(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = (x * 31 + i) | 0;
  return x;
}
function priceItems(ms) {
  const end = Date.now() + ms;
  let x = 1;
  while (Date.now() < end) for (let i = 1; i < 400; i++) x = Math.sqrt(x * i + 7);
  return x;
}
function renderReceipt(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x ^= (i << 3) + (x >>> 2);
  return x;
}
function lookupUser(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = (x + i * i) % 65521;
  return x;
}
function checkPassword(ms) {
  const end = Date.now() + ms;
  let x = 5381;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = ((x << 5) + x + i) | 0;
  return x;
}
function resizeImage(ms) {
  const end = Date.now() + ms;
  let x = 0.5;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = Math.sin(x + i) * 0.5 + 0.5;
  return x;
}
function encodeThumbnail(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = (x + (i & 0xff) * 2654435761) >>> 0;
  return x;
}
function rankResults(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = Math.max(x, (i * 7919) % 1013);
  return x;
}
function houseKeeping(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) for (let i = 0; i < 400; i++) x = (x + i) & 0xffff;
  return x;
}

// [function, ms per slice, slices]
const ROUTES = [
  { route: 'POST /checkout', steps: [[parseCart, 4, 3], [priceItems, 8, 4], [renderReceipt, 4, 2]] },
  { route: 'POST /login', steps: [[lookupUser, 3, 2], [checkPassword, 10, 5]] },
  { route: 'PUT /avatar', steps: [[resizeImage, 10, 4], [encodeThumbnail, 6, 3]] },
  { route: 'GET /search', steps: [[rankResults, 6, 5], [lookupUser, 2, 2]] },
  { route: 'GET /cart', steps: [[parseCart, 2, 3], [priceItems, 4, 2]] },
];

function randomHex(bytes) {
  let hex;
  do hex = crypto.randomBytes(bytes).toString('hex');
  while (/^0+$/.test(hex));
  return hex;
}

// One request: its own context object and ids; every synchronous slice runs
// inside an activation, and the request yields the thread between slices.
async function serve(profiling, { route, steps }) {
  const request = { route, traceId: randomHex(16), spanId: randomHex(8) };
  const ctx = {};
  for (const [work, ms, slices] of steps) {
    for (let s = 0; s < slices; s++) {
      profiling.enterContext(ctx, request.traceId, request.spanId);
      work(ms);
      profiling.exitContext(ctx);
      await nextTurn();
    }
  }
  return request;
}

async function untracedChores(rounds) {
  for (let r = 0; r < rounds; r++) {
    houseKeeping(4);
    await nextTurn();
  }
}

function topFunctions(leafCounts, total, n) {
  return [...leafCounts]
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([name, count]) => `${name} ${Math.round((100 * count) / total)}%`)
    .join(', ');
}

function summarize(report, requests) {
  const routeOf = new Map(requests.map((r) => [r.traceId, r.route]));
  const groups = new Map();
  for (const record of report.stacktraces) {
    const key = record.traceId ? record.traceId.toString('hex') : null;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { samples: 0, leaves: new Map() }));
    group.samples++;
    const leaf = record.stacktrace[0][1];
    group.leaves.set(leaf, (group.leaves.get(leaf) || 0) + 1);
  }
  const total = report.stacktraces.length;
  const rows = requests.map((r) => {
    const group = groups.get(r.traceId) || { samples: 0, leaves: new Map() };
    return { traceId: r.traceId, route: r.route, samples: group.samples, share: group.samples / total, top: topFunctions(group.leaves, group.samples, 3) };
  });
  const none = groups.get(null) || { samples: 0, leaves: new Map() };
  rows.push({ traceId: '(unattributed)', route: '', samples: none.samples, share: none.samples / total, top: topFunctions(none.leaves, none.samples, 3) });
  return { total, rows, foreign: [...groups.keys()].filter((k) => k !== null && !routeOf.has(k)) };
}

function printTable(summary, log) {
  const header = ['trace', 'route', 'samples', 'share', 'top functions (leaf frame)'];
  const lines = summary.rows.map((r) => [r.traceId, r.route, String(r.samples), `${(100 * r.share).toFixed(1)}%`, r.top]);
  const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const format = (cells) =>
    cells.map((c, i) => (i === 2 || i === 3 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  ').trimEnd();
  log(format(header));
  log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const line of lines) log(format(line));
  log(`${summary.total} samples`);
}

const SAMPLING_INTERVAL_US = 500;

// Runs the workload under a fresh profile and prints the table; resolves to
// the summary ({ total, rows }) with the report and the requests behind it
// ({ report, requests, samplingIntervalMicroseconds }).
async function runTraceDemo(native, { log = console.log } = {}) {
  const { profiling } = native;
  const id = profiling.start({ name: 'trace-demo', samplingIntervalMicroseconds: SAMPLING_INTERVAL_US });
  let report;
  let requests;
  try {
    const chores = untracedChores(12);
    requests = await Promise.all(ROUTES.map((r) => serve(profiling, r)));
    await chores;
  } finally {
    report = profiling.stop(id);
  }
  if (!report) {
    log('trace demo: the engine returned no profile');
    return null;
  }
  const summary = summarize(report, requests);
  log(`${requests.length} concurrent requests, sampled every ${SAMPLING_INTERVAL_US} us:`);
  printTable(summary, log);
  return { ...summary, report, requests, samplingIntervalMicroseconds: SAMPLING_INTERVAL_US };
}

module.exports = { runTraceDemo };
