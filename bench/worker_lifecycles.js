'use strict';
// RSS of a process that starts and ends Workers one after the other, each
// with every feature on: the loop and GC samplers, two running CPU profilers
// (one filtering), contexts entered and left open, heap sampling at 4 KiB,
// and collects of each. The Workers end in turn by worker.terminate() at a
// moment that varies, by process.exit, by an uncaught exception and by
// running out of work. Beside it, the same process with Workers that do the
// same JavaScript work without the module: Node's own drift. Each condition
// runs in its own child process; RSS is read after a full GC every 20
// lifecycles.
//   node bench/worker_lifecycles.js [lifecycles=200] [repetitions=2]
const path = require('path');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const { median } = require('./support/stats');

const root = path.join(__dirname, '..');
const STEP = 20;

function workerSource(withModule, end) {
  return `
const { parentPort } = require('worker_threads');
const withModule = ${withModule};
const n = withModule ? require(${JSON.stringify(root)}) : null;
const trace = '0af7651916cd43dd8448eb211c80319c';
let id = -1;
if (n) {
  n.metrics.start();
  id = n.profiling.start({ name: 'all', samplingIntervalMicroseconds: 500 });
  const filtered = n.profiling.start({ name: 'filtered', samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
  n.profiling.addTraceIdFilter(filtered, trace);
  n.profiling.startMemoryProfiling({ sampleIntervalBytes: 4096 });
}
const contexts = Array.from({ length: 8 }, () => ({}));
let keep = [];
let rounds = 0;
function round() {
  for (let i = 0; i < 300; i++) {
    if (n) n.profiling.enterContext(contexts[i % 8], trace, 'b7ad6b7169203331');
    keep.push({ i, text: 'x'.repeat(i % 40) });
    if (n && i % 3 !== 0) n.profiling.exitContext(contexts[i % 8]);
  }
  if (keep.length > 20000) keep = [];
  if (n && rounds % 4 === 0) n.profiling.collect(id);
  if (n && rounds % 6 === 0) n.profiling.collectHeapProfile();
  if (n) n.metrics.collect();
  rounds++;
}
parentPort.postMessage('ready');
const end = ${JSON.stringify(end)};
if (end === 'natural') {
  for (let i = 0; i < 20; i++) round();
} else {
  setTimeout(() => {
    if (end === 'exit') process.exit(0);
    if (end === 'throw') throw new Error('on purpose');
  }, 15);
  const next = () => { round(); setImmediate(next); };
  next();
}`;
}

const ENDS = ['terminate', 'exit', 'throw', 'natural'];

async function lifecycle(withModule, i) {
  const end = ENDS[i % ENDS.length];
  const w = new Worker(workerSource(withModule, end), { eval: true });
  w.on('error', () => {});
  const exited = new Promise((resolve) => w.once('exit', resolve));
  await new Promise((resolve) => w.once('message', resolve));
  if (end === 'terminate') {
    await new Promise((resolve) => setTimeout(resolve, (i * 7) % 25));
    await w.terminate();
  }
  await exited;
}

async function child(withModule, total) {
  if (withModule) require(root).metrics.start();
  const rss = [];
  for (let i = 1; i <= total; i++) {
    await lifecycle(withModule, i);
    if (i % STEP === 0) {
      global.gc();
      rss.push(process.memoryUsage.rss());
    }
  }
  console.log(JSON.stringify(rss));
}

function main() {
  const total = Number(process.argv[2]) || 200;
  const reps = Number(process.argv[3]) || 2;
  const conditions = [
    ['Workers with the module, every feature on', true],
    ['Workers without the module', false],
  ];
  const runs = Object.fromEntries(conditions.map(([name]) => [name, []]));
  for (let rep = 0; rep < reps; rep++) {
    for (const [name, withModule] of conditions) {
      const result = spawnSync(
        process.execPath,
        ['--expose-gc', __filename, '--child', String(withModule), String(total)],
        { encoding: 'utf8', timeout: 20 * 60 * 1000 },
      );
      if (result.status !== 0) {
        process.stderr.write(result.stderr);
        throw new Error(`${name}: child ended with ${result.signal || result.status}`);
      }
      runs[name].push(JSON.parse(result.stdout.trim().split('\n').pop()));
    }
  }
  const mb = (bytes) => (bytes / 1e6).toFixed(1);
  const signedMb = (bytes) => `${bytes >= 0 ? '+' : ''}${mb(bytes)}`;
  console.log(`RSS (MB) after n Worker lifecycles, median of ${reps} processes per condition (${process.version})`);
  const steps = runs[conditions[0][0]][0].map((_, k) => (k + 1) * STEP);
  console.log(['condition'.padEnd(44), ...steps.map((n) => String(n).padStart(7))].join(''));
  for (const [name] of conditions) {
    const per = steps.map((_, k) => median(runs[name].map((r) => r[k])));
    console.log([name.padEnd(44), ...per.map((v) => mb(v).padStart(7))].join(''));
  }
  for (const [name] of conditions) {
    const growth = runs[name].map((r) => r[r.length - 1] - r[0]);
    console.log(
      `${name}: ${total} lifecycles against ${STEP}: ${growth.map(signedMb).join(', ')} MB` +
        (name === conditions[0][0] ? ' (goal: within 32 MB)' : ''),
    );
  }
}

if (process.argv[2] === '--child') child(process.argv[3] === 'true', Number(process.argv[4]));
else main();
