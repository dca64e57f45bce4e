'use strict';
// How often the main thread's exit with a CPU profile running ends in a
// signal: children of test/fixtures/exit_with_profiles.js (a profile at
// 1000 us, Node's root-certificate thread busy, then process.exit or an
// uncaught exception), run in parallel, the binaries' runs interleaved in one
// pool so that the machine's load falls on all of them alike.
//   node bench/exit_with_profiles.js [runs per binary and mode=1000] [binary...]
// The binaries default to the package's; give an older build beside it to
// compare. Core dumps are turned off for the children (ulimit -c 0).
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { runPool } = require('../test/teardown_cases');

const fixture = path.join(__dirname, '..', 'test', 'fixtures', 'exit_with_profiles.js');
const modes = [
  { mode: 'exit', code: 0 },
  { mode: 'uncaught', code: 1 },
];

function runChild(mode, binary) {
  return new Promise((resolve) => {
    const args = [process.execPath, fixture, mode, ...(binary ? [binary] : [])];
    const child = spawn('sh', ['-c', 'ulimit -c 0; exec "$@"', 'sh', ...args], {
      stdio: ['ignore', 'ignore', 'ignore'],
    });
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
}

async function main() {
  const runs = Number(process.argv[2] || 1000);
  const binaries = process.argv.length > 3 ? process.argv.slice(3).map((b) => path.resolve(b)) : [null];
  const jobs = [];
  for (let i = 0; i < runs; i++) {
    for (const { mode, code } of modes) {
      for (const binary of binaries) {
        jobs.push(async () => ({ binary, mode, want: code, ...(await runChild(mode, binary)) }));
      }
    }
  }
  const results = await runPool(jobs, Math.max(2, os.cpus().length - 1));
  console.log(`node ${process.version}, ${runs} runs per binary and mode`);
  for (const binary of binaries) {
    for (const { mode } of modes) {
      const mine = results.filter((r) => r.binary === binary && r.mode === mode);
      const signals = {};
      let wrongCode = 0;
      for (const r of mine) {
        if (r.signal) signals[r.signal] = (signals[r.signal] || 0) + 1;
        else if (r.code !== r.want) wrongCode++;
      }
      const signalled = Object.values(signals).reduce((a, b) => a + b, 0);
      const detail = Object.entries(signals).map(([s, n]) => `${s} ${n}`).join(', ');
      console.log(
        `${(binary || 'package').padEnd(60)} ${mode.padEnd(9)} ${signalled}/${mine.length} signalled` +
          `${detail ? ` (${detail})` : ''}${wrongCode ? `, ${wrongCode} wrong exit codes` : ''}`,
      );
    }
  }
}

main();
