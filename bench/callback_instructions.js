'use strict';
// Exact instructions per call of the GC and event loop callbacks, ours beside
// @datadog/native-metrics (install with `npm install --prefix bench`), both
// installed in one process under callgrind so that they see the same
// collections and loop turns. Timing cannot resolve these costs on a shared
// machine, and perf stat cannot separate them from the collections' own work.
// Under valgrind the clock is a system call rather than a vDSO read, so each
// clock read counts some 75 user instructions fewer than natively (see the
// uv_hrtime figure of bench/context_pair.js); both sides read the clock.
//   node bench/callback_instructions.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const CALLBACKS = [
  ['GC prologue', 'ours', 'native_ext::(anonymous namespace)::onGcPrologue('],
  ['GC prologue', 'native-metrics', 'datadog::before_gc('],
  ['GC epilogue', 'ours', 'native_ext::(anonymous namespace)::onGcEpilogue('],
  ['GC epilogue', 'native-metrics', 'datadog::after_gc('],
  ['loop prepare', 'ours', 'native_ext::(anonymous namespace)::onLoopPrepare('],
  ['loop prepare', 'native-metrics', 'datadog::EventLoop::prepare_cb('],
  ['loop check', 'ours', 'native_ext::(anonymous namespace)::onLoopCheck('],
  ['loop check', 'native-metrics', 'datadog::EventLoop::check_cb('],
];

function child() {
  require(root).metrics.start();
  try {
    require('@datadog/native-metrics').start();
  } catch {
    // Not installed: only our rows.
  }
  // Scavenges on their own, forced ones, and full collections beside a live heap.
  const ring = new Array(256).fill(null);
  for (let i = 0; i < 300000; i++) ring[i & 255] = { i, text: `t${i}` };
  for (let i = 0; i < 50; i++) global.gc({ type: 'minor' });
  const retained = Array.from({ length: 20000 }, (_, i) => new Array(120).fill(i));
  for (let i = 0; i < 5; i++) global.gc();
  // Empty loop turns.
  let left = 5000;
  const next = () => (--left > 0 ? setImmediate(next) : retained.length);
  setImmediate(next);
}

// Inclusive instructions and calls per function, from callgrind's output.
function readCallgrind(file) {
  const names = new Map();
  const totals = new Map();
  let pendingCalls = 0;
  let pendingTarget = null;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    let m = /^(c?fn)=\((\d+)\)(?: (.*))?$/.exec(line);
    if (m) {
      if (m[3] !== undefined) names.set(m[2], m[3]);
      if (m[1] === 'cfn') pendingTarget = names.get(m[2]);
      continue;
    }
    m = /^calls=(\d+)/.exec(line);
    if (m) {
      pendingCalls = Number(m[1]);
      continue;
    }
    if (pendingCalls && /^([+-]?\d+|\*)\s/.test(line)) {
      // The cost line after calls= is the callee's inclusive cost.
      const cost = Number(line.trim().split(/\s+/)[1]);
      const t = totals.get(pendingTarget) || { calls: 0, instructions: 0 };
      t.calls += pendingCalls;
      t.instructions += cost;
      totals.set(pendingTarget, t);
      pendingCalls = 0;
    }
  }
  return totals;
}

function main() {
  if (spawnSync('valgrind', ['--version']).status !== 0) {
    console.log('valgrind is not available here: skipped');
    return;
  }
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'callbacks-')), 'callgrind.out');
  const result = spawnSync(
    'valgrind',
    ['--tool=callgrind', `--callgrind-out-file=${out}`, process.execPath, '--expose-gc', __filename, '--child'],
    { encoding: 'utf8' },
  );
  if (result.status !== 0) {
    process.stderr.write(result.stderr);
    throw new Error('callgrind run failed');
  }
  const totals = readCallgrind(out);
  fs.rmSync(path.dirname(out), { recursive: true, force: true });
  const find = (prefix) => [...totals].find(([name]) => name.startsWith(prefix));
  console.log('instructions per call (callgrind, inclusive; one process with both samplers installed)');
  console.log('callback       sampler         calls  instructions/call');
  const perCall = {};
  for (const [what, who, prefix] of CALLBACKS) {
    const entry = find(prefix);
    if (!entry) continue;
    const { calls, instructions } = entry[1];
    perCall[`${what}/${who}`] = instructions / calls;
    console.log(`${what.padEnd(13)}  ${who.padEnd(14)}  ${String(calls).padStart(5)}  ${(instructions / calls).toFixed(0).padStart(17)}`);
  }
  const pair = (a, b) => (perCall[a] || 0) + (perCall[b] || 0);
  for (const [label, a, b] of [
    ['per collection (prologue + epilogue)', 'GC prologue', 'GC epilogue'],
    ['per loop turn (prepare + check)', 'loop prepare', 'loop check'],
  ]) {
    const ours = pair(`${a}/ours`, `${b}/ours`);
    const peer = pair(`${a}/native-metrics`, `${b}/native-metrics`);
    console.log(`${label}: ours ${ours.toFixed(0)}` + (peer ? `, native-metrics ${peer.toFixed(0)}, ratio ${(ours / peer).toFixed(2)}` : ''));
  }
}

if (process.argv[2] === '--child') child();
else main();
