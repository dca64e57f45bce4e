'use strict';
// Exact instruction counts of stretches of a child process, from callgrind.
// The child runs under valgrind; before each stretch the parent zeroes the
// counters and after it dumps them (callgrind_control -z, -d), so start-up
// and set-up are left out. Switching instrumentation itself on and off
// instead trips an assertion in callgrind when the CPU profiler's signals
// arrive. Threads are counted apart and only the main thread's count is
// read: the hot paths measured here run on it, and the engine's helper
// threads would only add noise.
//
// Protocol with the child (see unitsOnRequest): it prints "ready" once set
// up; for each line "go N" it does N units of work and prints "done"; for
// "gc" it collects its heap (with --expose-gc) and prints "collected", so
// that no full collection falls into a counted stretch; on "exit" it exits.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

function available() {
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

// Parent side of the protocol: instructions per unit of work, as
// (count(2N) - count(N)) / N, once per repetition, in one child.
async function perUnit(args, n, reps, options) {
  const counted = spawnCounted(args, options);
  try {
    await counted.line('ready');
    const run = async (units) => {
      counted.child.stdin.write('gc\n');
      await counted.line('collected');
      return counted.count(async () => {
        counted.child.stdin.write(`go ${units}\n`);
        await counted.line('done');
      });
    };
    const figures = [];
    for (let rep = 0; rep < reps; rep++) {
      const single = await run(n);
      const double = await run(2 * n);
      figures.push((double - single) / n);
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

module.exports = { available, spawnCounted, perUnit, unitsOnRequest };
