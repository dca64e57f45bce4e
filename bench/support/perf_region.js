'use strict';
// Instruction counts of one stretch of a child process, from `perf stat`:
// the counter starts off and the child turns it on and off around the
// stretch through perf's control fifos, so start-up and set-up are left out.
// Only the main thread is counted (--no-inherit): the hot paths measured
// here run on it, and the engine's helper threads would only add noise.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

// In the child: the switch of the counter. ctlPath and ackPath are the two
// arguments that countInstructions appends to the child's command line.
function counter(ctlPath, ackPath) {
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

// In the parent: user-space instructions of the child's counted region and
// its stdout, or null when perf is missing or the child failed.
function countInstructions(args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'perf-region-'));
  const ctl = path.join(dir, 'ctl');
  const ack = path.join(dir, 'ack');
  try {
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
    return Number.isFinite(count) ? { count, stdout: result.stdout } : null;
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

module.exports = { counter, countedRegion, countInstructions, perUnit };
