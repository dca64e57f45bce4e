'use strict';
// Instruction counts of one stretch of a child process: the counter starts
// off and the child turns it on and off around the stretch, so start-up and
// set-up are left out. Only the main thread is counted: the hot paths
// measured here run on it, and the engine's helper threads would only add
// noise. `perf stat` counts where the machine has hardware counters; where
// it has none, callgrind does (exact, but 50-100 times slower, and a clock
// read is a system call under valgrind, some 75 instructions fewer than the
// vDSO read it is natively). Each result names the tool that counted it.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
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
// switching the counter cancels; one figure per repetition.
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

module.exports = { counter, countedRegion, countInstructions, instructionTool, perUnit, median, spread };
