'use strict';
// Instruction counts of one stretch of a child process: the counter starts
// off and the child turns it on and off around the stretch, so start-up and
// set-up are left out. Only the main thread is counted: the hot paths
// measured here run on it, and the engine's helper threads would only add
// noise. `perf stat` counts where the machine has hardware counters; where
// it has none, callgrind does (exact, but 50-100 times slower, and a clock
// read is a system call under valgrind, some 75 instructions fewer than the
// vDSO read it is natively). Each result names the tool that counted it.
//
// A child that keeps running across stretches (a server, a chain of async
// hops) is counted from outside instead: see spawnCounted.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { median, spread } = require('./stats');

const CALLGRIND = 'callgrind';

// In the child: the switch of the counter. ctlPath and ackPath are the two
// arguments that countInstructions appends to the child's command line.
function counter(ctlPath, ackPath) {
  if (ctlPath === CALLGRIND) {
    // Callgrind's client request, from the benchmark-only add-on; it
    // toggles collection for the calling thread.
    const { callgrindToggle } = require('../noop/build.js').load();
    return { on: callgrindToggle, off: callgrindToggle };
  }
  const ctl = fs.openSync(ctlPath, 'w');
  const ack = fs.openSync(ackPath, 'r');
  const buffer = Buffer.alloc(16);
  const command = (text) => {
    fs.writeSync(ctl, text);
    fs.readSync(ack, buffer);
  };
  return { on: () => command('enable\n'), off: () => command('disable\n') };
}

// In the child: runs fn with the counter on.
function countedRegion(ctlPath, ackPath, fn) {
  const c = counter(ctlPath, ackPath);
  c.on();
  const result = fn();
  c.off();
  return result;
}

let chosenTool;
// 'perf' when perf stat counts user instructions here, else 'callgrind' when
// valgrind runs (and the toggle add-on has callgrind's header), else null.
function instructionTool() {
  if (chosenTool !== undefined) return chosenTool;
  chosenTool = null;
  const perf = spawnSync('perf', ['stat', '-x', ',', '-e', 'instructions:u', 'true'], { encoding: 'utf8' });
  const perfLine = perf.status === 0 ? perf.stderr.split('\n').find((l) => l.includes('instructions')) : '';
  if (perfLine && Number.isFinite(Number(perfLine.split(',')[0]))) {
    chosenTool = 'perf';
  } else if (spawnSync('valgrind', ['--version']).status === 0) {
    const probe = spawnSync(process.execPath, ['-p', "require('./build.js').load().callgrindToggle()"], {
      cwd: path.join(__dirname, '..', 'noop'),
      encoding: 'utf8',
    });
    if (probe.status === 0 && probe.stdout.trim() === 'true') chosenTool = CALLGRIND;
  }
  return chosenTool;
}

function countWithPerf(args, dir) {
  const ctl = path.join(dir, 'ctl');
  const ack = path.join(dir, 'ack');
  for (const fifo of [ctl, ack]) {
    if (spawnSync('mkfifo', [fifo]).status !== 0) return null;
  }
  const result = spawnSync(
    'perf',
    ['stat', '-x', ',', '--no-inherit', '-e', 'instructions:u', '--delay=-1',
      `--control=fifo:${ctl},${ack}`, process.execPath, ...args, ctl, ack],
    { encoding: 'utf8', timeout: 180000 },
  );
  if (result.error || result.status !== 0) return null;
  const line = result.stderr.split('\n').find((l) => l.includes('instructions'));
  const count = line ? Number(line.split(',')[0]) : NaN;
  return Number.isFinite(count) ? { count, stdout: result.stdout, tool: 'perf' } : null;
}

function countWithCallgrind(args, dir) {
  const out = path.join(dir, 'callgrind.out');
  const result = spawnSync(
    'valgrind',
    ['--tool=callgrind', '--collect-atstart=no', `--callgrind-out-file=${out}`,
      process.execPath, ...args, CALLGRIND, '-'],
    { encoding: 'utf8', timeout: 1800000 },
  );
  if (result.error || result.status !== 0 || !fs.existsSync(out)) return null;
  const totals = /^(?:totals|summary): (\d+)/m.exec(fs.readFileSync(out, 'utf8'));
  return totals ? { count: Number(totals[1]), stdout: result.stdout, tool: CALLGRIND } : null;
}

// In the parent: user-space instructions of the child's counted region, its
// stdout and the tool; null when no tool counts here or the child failed.
function countInstructions(args) {
  const tool = instructionTool();
  if (!tool) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'perf-region-'));
  try {
    return tool === 'perf' ? countWithPerf(args, dir) : countWithCallgrind(args, dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Per unit of work: (count(2N) - count(N)) / N, so that the fixed cost of
// switching the counter cancels; one figure per repetition, each count in a
// fresh child run as node argsFor(units).
function perUnit(argsFor, n, reps) {
  const figures = [];
  for (let rep = 0; rep < reps; rep++) {
    const single = countInstructions(argsFor(n));
    const double = countInstructions(argsFor(2 * n));
    if (!single || !double) return null;
    figures.push((double.count - single.count) / n);
  }
  return figures;
}

// ---- a long-lived child, counted from outside, with callgrind ----
//
// The child runs under valgrind; before each stretch the parent zeroes the
// counters and after it dumps them (callgrind_control -z, -d). Toggling
// collection from inside the child would have to happen in the stretch's
// own slices, which an async stretch does not have. Threads are counted
// apart and only the main thread's count is read.
//
// Protocol with the child (see unitsOnRequest): it prints "ready" once set
// up; for each line "go N" it does N units of work and prints "done"; for
// "gc" it collects its heap (with --expose-gc) and prints "collected", so
// that no full collection falls into a counted stretch; on "exit" it exits.

function callgrindAvailable() {
  return (
    spawnSync('valgrind', ['--version']).status === 0 && spawnSync('callgrind_control', ['--version']).status === 0
  );
}

// Starts node with args under callgrind. Returns { child, line(text),
// count(fn), close() }: line(text) resolves to the next line the child
// prints that contains text; count(fn) zeroes the counters, awaits fn() and
// resolves to the main thread's instructions since; close() ends the child.
function spawnCounted(args, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'callgrind-region-'));
  const child = spawn(
    'valgrind',
    ['--tool=callgrind', '--separate-threads=yes', `--callgrind-out-file=${path.join(dir, 'out')}`,
      process.execPath, ...args],
    { stdio: ['pipe', 'pipe', 'pipe'], ...options },
  );
  let partial = '';
  let stderr = '';
  const lines = [];
  const waiting = [];
  const deliver = () => {
    while (waiting.length > 0) {
      const at = lines.findIndex((l) => l.includes(waiting[0].text));
      if (at < 0) return;
      const line = lines.splice(0, at + 1).pop();
      waiting.shift().resolve(line);
    }
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    lines.push(...parts);
    deliver();
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const control = (...flags) => {
    const r = spawnSync('callgrind_control', [...flags, String(child.pid)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`callgrind_control ${flags.join(' ')}: ${r.stderr || r.stdout}`);
  };
  let dumps = 0;
  const line = (text) =>
    new Promise((resolve) => {
      waiting.push({ text, resolve });
      deliver();
    });
  return {
    child,
    line,
    async count(fn) {
      control('-z');
      await fn();
      control('-d');
      dumps++;
      const file = path.join(dir, `out.${dumps}-01`);
      const m = /^totals: (\d+)/m.exec(fs.readFileSync(file, 'utf8'));
      if (!m) throw new Error(`no callgrind totals in ${file}`);
      return Number(m[1]);
    },
    async close() {
      child.stdin.end('exit\n');
      const { code, signal } = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      if (code !== 0) throw new Error(`counted child failed (${code} ${signal}):\n${stderr}`);
    },
  };
}

// Parent side of the protocol: figures per unit of work as perUnit gives
// them, all counted in one child.
async function perUnitLive(args, n, reps, options) {
  const counted = spawnCounted(args, options);
  const count = async (units) => {
    counted.child.stdin.write('gc\n');
    await counted.line('collected');
    return counted.count(async () => {
      counted.child.stdin.write(`go ${units}\n`);
      await counted.line('done');
    });
  };
  try {
    await counted.line('ready');
    const figures = [];
    for (let rep = 0; rep < reps; rep++) {
      const single = await count(n);
      figures.push(((await count(2 * n)) - single) / n);
    }
    return figures;
  } finally {
    await counted.close();
  }
}

// Child side of the protocol: after setup, runs work(n) (sync or async) for
// each "go n" line until "exit".
function unitsOnRequest(work) {
  let partial = '';
  let queue = Promise.resolve();
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => {
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    for (const text of parts) {
      if (text === 'exit') process.exit(0);
      if (text === 'gc') {
        queue = queue.then(() => {
          if (global.gc) global.gc();
          console.log('collected');
        });
        continue;
      }
      const m = /^go (\d+)$/.exec(text);
      if (m) {
        queue = queue.then(async () => {
          await work(Number(m[1]));
          console.log('done');
        });
      }
    }
  });
  console.log('ready');
}

module.exports = {
  counter,
  countedRegion,
  countInstructions,
  instructionTool,
  perUnit,
  callgrindAvailable,
  spawnCounted,
  perUnitLive,
  unitsOnRequest,
  median,
  spread,
};
