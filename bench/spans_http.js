'use strict';
// Requests per second of an http server on 127.0.0.1 whose handlers run in
// a span each, with the span tracker and the CPU profiler on, beside the
// profiler alone, no profiling at all, AsyncLocalStorage.run alone, the
// OpenTelemetry context managers, and the peer (@datadog/pprof's wall
// profiler, alone and with its time.runWithContext around each handler;
// AsyncContextFrame only, so Node 24 on; `npm install --prefix bench`).
// Each condition is a server process of its own; this process is the
// client (keep-alive connections, one request in flight on each) and sends
// a fixed number of requests to each server in turn, the order rotating per
// round. Ratios are taken within a round, and given as median [min-max];
// beside requests per second, requests per second of server CPU time (user
// and system), which a loaded machine disturbs less.
//
// Every handler awaits twice and yields once through setImmediate, with a
// little work between (SPANS_BENCH_WORK_US=N adds N us of busy CPU per
// request). The profiler samples at 1 ms and is collected every second, as
// an agent would.
//
//   node bench/spans_http.js [rounds] [requestsPerRound] [connections]
//   node bench/spans_http.js --conditions tracker,profiler ...   only those
//   node bench/spans_http.js --instructions [requests]   the server's main-thread
//     instructions per request from callgrind, (count(2N) - count(N)) / N
//     (the peer's profiler does not survive callgrind: left out)
const http = require('http');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');
const { median, spread } = require('./support/stats');
const callgrind = require('./support/perf_region');

const INTERVAL_US = Number(process.env.SPANS_BENCH_INTERVAL_US) || 1000;
const COLLECT_MS = 1000;

let peer = null;
function loadPeer() {
  if (peer === null) {
    try {
      peer = require(path.join(__dirname, 'node_modules', '@datadog', 'pprof')).time;
    } catch {
      peer = false;
    }
  }
  return peer;
}

// The peer's runWithContext needs AsyncLocalStorage on AsyncContextFrame.
function peerCanRunWithContext() {
  return loadPeer() && typeof require('async_hooks').AsyncLocalStorage.prototype._propagate !== 'function';
}

const CONDITIONS = {
  none: 'no profiling',
  profiler: 'profiler',
  tracker: 'profiler + span tracker',
  als: 'profiler + AsyncLocalStorage.run only',
  trackerIdle: 'span tracker, no profiler',
  otel: 'profiler + LoopscopeContextManager',
  otelAls: 'profiler + AsyncLocalStorageContextManager',
  peer: 'peer wall profiler',
  peerContext: 'peer wall profiler + runWithContext',
};

// ---- server ----

let counter = 0;
function nextSpan() {
  counter++;
  const low = counter.toString(16).padStart(16, '0');
  return { traceId: `4bf92f3577b34da6${low}`, spanId: `00f067aa${low.slice(8)}` };
}

// A little work per slice, and WORK_US more of busy CPU per request, spread
// over the handler's three slices.
const WORK_NS = BigInt(Math.round(((Number(process.env.SPANS_BENCH_WORK_US) || 0) * 1000) / 3));
function work() {
  if (WORK_NS > 0n) {
    const end = process.hrtime.bigint() + WORK_NS;
    while (process.hrtime.bigint() < end);
  }
  return JSON.stringify({ at: counter, items: [1, 2, 3], name: 'loopscope' }).length;
}

async function step() {
  return counter + 1;
}

const BODY = Buffer.from('ok\n');
async function handle(res) {
  work();
  await step();
  await step();
  work();
  await new Promise((resolve) => setImmediate(resolve));
  work();
  res.setHeader('content-length', BODY.length);
  res.end(BODY);
}

function otelWrapper(manager) {
  const api = require('@opentelemetry/api');
  api.context.setGlobalContextManager(manager);
  return (res) => {
    const ids = nextSpan();
    const ctx = api.trace.setSpanContext(api.context.active(), { traceId: ids.traceId, spanId: ids.spanId, traceFlags: 1 });
    return api.context.with(ctx, handle, undefined, res);
  };
}

function startProfiler() {
  const { profiling } = require('..');
  const id = profiling.start({ name: 'http', samplingIntervalMicroseconds: INTERVAL_US });
  setInterval(() => profiling.collect(id), COLLECT_MS).unref();
}

function server(condition) {
  let handler = (res) => {
    nextSpan();
    return handle(res);
  };
  if (['profiler', 'tracker', 'als', 'otel', 'otelAls'].includes(condition)) startProfiler();
  if (condition === 'tracker' || condition === 'trackerIdle') {
    const tracker = require('../spans').createSpanTracker();
    handler = (res) => tracker.run(nextSpan(), handle, res);
  } else if (condition === 'als') {
    const als = new (require('async_hooks').AsyncLocalStorage)();
    handler = (res) => als.run(nextSpan(), handle, res);
  } else if (condition === 'otel') {
    handler = otelWrapper(new (require('../otel').LoopscopeContextManager)().enable());
  } else if (condition === 'otelAls') {
    const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
    handler = otelWrapper(new AsyncLocalStorageContextManager().enable());
  } else if (condition === 'peer' || condition === 'peerContext') {
    const time = loadPeer();
    time.start({ withContexts: true, useCPED: true, intervalMicros: INTERVAL_US, durationMillis: COLLECT_MS });
    setInterval(() => time.stop(true), COLLECT_MS).unref();
    if (condition === 'peerContext') handler = (res) => time.runWithContext(nextSpan(), handle, res);
  }
  const srv = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
    if (req.url !== '/gc') return handler(res);
    // Counted stretches start from a collected heap, so that a full
    // collection falls into none of them.
    if (global.gc) global.gc();
    res.end();
  });
  process.on('SIGINT', () => process.exit(0));
  srv.listen(0, '127.0.0.1', () => process.stdout.write(`${srv.address().port}\n`));
  process.on('message', (m) => {
    if (m === 'exit') process.exit(0);
    if (m === 'cpu') {
      const { user, system } = process.cpuUsage();
      process.send({ cpu: user + system });
    }
  });
}

// ---- client ----

const REQUEST = Buffer.from('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');

// One keep-alive connection that sends the next request when a response is
// complete, until the shared budget is spent.
function connection(port, budget, done) {
  const socket = net.connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  let pending = '';
  const send = () => {
    if (budget.left <= 0) {
      socket.end();
      return;
    }
    budget.left--;
    socket.write(REQUEST);
  };
  socket.on('connect', send);
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => {
    pending += chunk;
    for (;;) {
      const head = pending.indexOf('\r\n\r\n');
      if (head < 0) return;
      const m = /content-length: (\d+)/i.exec(pending.slice(0, head));
      const end = head + 4 + (m ? Number(m[1]) : 0);
      if (pending.length < end) return;
      pending = pending.slice(end);
      budget.finished++;
      send();
    }
  });
  socket.on('close', done);
  socket.on('error', (err) => {
    budget.error = err;
  });
}

// Requests per second of wall time for requests sent over connections.
function burst(port, requests, connections) {
  return new Promise((resolve, reject) => {
    const budget = { left: requests, finished: 0, error: null };
    let open = connections;
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < connections; i++) {
      connection(port, budget, () => {
        if (--open > 0) return;
        if (budget.error) return reject(budget.error);
        resolve((budget.finished * 1e9) / Number(process.hrtime.bigint() - t0));
      });
    }
  });
}

// The server's CPU time in microseconds, user and system.
function cpuOf(child) {
  return new Promise((resolve) => {
    child.once('message', (m) => resolve(m.cpu));
    child.send('cpu');
  });
}

function serverArgs(condition) {
  return ['--expose-gc', __filename, '--server', condition];
}

function collectServerHeap(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/gc', agent: false }, (res) => res.resume().on('end', resolve)).on('error', reject);
  });
}

function startServer(condition) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, serverArgs(condition), {
      stdio: ['ignore', 'pipe', 'inherit', 'ipc'],
      cwd: path.join(__dirname, '..'),
    });
    child.stdout.setEncoding('utf8');
    child.stdout.once('data', (line) => resolve({ condition, child, port: Number(line.trim()) }));
    child.once('exit', (code) => reject(new Error(`server ${condition} exited (${code})`)));
  });
}

const RATIOS = [
  ['tracker', 'profiler', 'span tracker + profiler / profiler alone (goal >= 0.90, moonshot >= 0.97)'],
  ['tracker', 'none', 'span tracker + profiler / no profiling'],
  ['profiler', 'none', 'profiler alone / no profiling'],
  ['als', 'profiler', 'AsyncLocalStorage.run + profiler / profiler alone'],
  ['tracker', 'als', 'span tracker + profiler / AsyncLocalStorage.run + profiler'],
  ['trackerIdle', 'none', 'span tracker, no profiler / no profiling'],
  ['otel', 'otelAls', 'LoopscopeContextManager / AsyncLocalStorageContextManager, both with the profiler'],
  ['otel', 'profiler', 'LoopscopeContextManager + profiler / profiler alone'],
  ['peerContext', 'peer', 'peer: runWithContext + wall profiler / wall profiler alone'],
  ['peer', 'none', 'peer wall profiler alone / no profiling'],
];

function range(values, digits) {
  return spread(values, digits);
}

async function timed(names, rounds, requests, connections) {
  const servers = await Promise.all(names.map(startServer));
  for (const s of servers) await burst(s.port, requests / 4, connections); // warm up
  const rps = Object.fromEntries(names.map((c) => [c, []]));
  const cpu = Object.fromEntries(names.map((c) => [c, []]));
  for (let round = 0; round < rounds; round++) {
    for (let k = 0; k < servers.length; k++) {
      const s = servers[(round + k) % servers.length];
      const cpu0 = await cpuOf(s.child);
      rps[s.condition].push(await burst(s.port, requests, connections));
      cpu[s.condition].push((await cpuOf(s.child)) - cpu0);
    }
  }
  for (const s of servers) s.child.send('exit');

  console.log(
    `Node ${process.version}; ${rounds} interleaved rounds of ${requests} requests over ${connections} keep-alive ` +
      `connections per server; ${Number(process.env.SPANS_BENCH_WORK_US) || 0} us of added work per request; ` +
      'median [min-max]',
  );
  console.log(`  ${'condition'.padEnd(46)} ${'requests/s'.padStart(22)}   server CPU us/request`);
  for (const c of names) {
    const us = cpu[c].map((t) => t / requests);
    console.log(`  ${CONDITIONS[c].padEnd(46)} ${range(rps[c], 0).padStart(22)}   ${range(us, 1)}`);
  }
  const per = (a, b) => rps[a].map((x, i) => x / rps[b][i]);
  const perCpu = (a, b) => cpu[b].map((x, i) => x / cpu[a][i]);
  console.log('ratios within each round: requests per second; requests per server CPU second');
  for (const [a, b, what] of RATIOS) {
    if (rps[a] && rps[b]) console.log(`  ${what}: ${range(per(a, b), 3)}; ${range(perCpu(a, b), 3)}`);
  }
  if (rps.tracker && rps.profiler && rps.peerContext && rps.peer) {
    const ours = per('tracker', 'profiler').map((r) => 100 * (1 - r));
    const theirs = per('peerContext', 'peer').map((r) => 100 * (1 - r));
    console.log(`throughput cost of span attribution (%): ours ${range(ours, 1)}, the peer's runWithContext ${range(theirs, 1)}`);
  }
}

// Main-thread instructions of one server per request, from callgrind.
async function instructions(names, requests, reps) {
  if (!callgrind.callgrindAvailable()) {
    console.log('(valgrind is not available here: instruction counts skipped)');
    return;
  }
  const per = {};
  for (const c of names) {
    const counted = callgrind.spawnCounted(serverArgs(c), {
      cwd: path.join(__dirname, '..'),
      // The sampler's signals, some 50 times denser under valgrind's slow
      // clock, would be counted per request: sample once a second.
      env: { ...process.env, SPANS_BENCH_INTERVAL_US: '1000000' },
    });
    const port = Number(await counted.line(''));
    await burst(port, 500, 8); // warm up
    const figures = [];
    for (let rep = 0; rep < reps; rep++) {
      await collectServerHeap(port);
      const single = await counted.count(() => burst(port, requests, 8));
      await collectServerHeap(port);
      const double = await counted.count(() => burst(port, 2 * requests, 8));
      figures.push((double - single) / requests);
    }
    counted.child.kill('SIGINT');
    await counted.close().catch(() => {});
    per[c] = figures;
  }
  console.log(
    `Node ${process.version}; server main-thread instructions per request (callgrind; ` +
      `(count(2N) - count(N)) / N, N = ${requests}; median [min-max] of ${reps})`,
  );
  for (const c of names) console.log(`  ${CONDITIONS[c].padEnd(46)} ${range(per[c], 0)}`);
  console.log('ratios of the medians (instructions of the second / of the first, as a throughput ratio):');
  for (const [a, b, what] of RATIOS) {
    if (per[a] && per[b]) console.log(`  ${what}: ${(median(per[b]) / median(per[a])).toFixed(3)}`);
  }
}

async function main() {
  const args = process.argv.slice(2);
  let names = Object.keys(CONDITIONS);
  const at = args.indexOf('--conditions');
  if (at >= 0) {
    names = args[at + 1].split(',');
    args.splice(at, 2);
  }
  if (!peerCanRunWithContext()) names = names.filter((c) => !c.startsWith('peer'));
  if (args[0] === '--instructions') {
    await instructions(names.filter((c) => !c.startsWith('peer')), Number(args[1]) || 3000, 5);
    return;
  }
  await timed(names, Number(args[0]) || 10, Number(args[1]) || 10000, Number(args[2]) || 64);
}

if (process.argv[2] === '--server') server(process.argv[3]);
else {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
