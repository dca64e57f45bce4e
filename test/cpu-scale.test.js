'use strict';
// CPU profilers at scale: the code the engine logs for them, creating them
// until the address space runs out, and the memory a spike of open contexts
// leaves behind. Each case runs in a fresh child process, whose engine state
// and resident size no other test disturbs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, childJson } = require('./helpers/run_child');
const { spikeSource } = require('./fixtures/context_spike');

const MB = 1024 * 1024;

// Compiles n new functions; the engine reports each to every profiler that
// follows code.
const COMPILE = `
  let compiled = 0;
  const compile = (n) => {
    let sum = 0;
    for (let i = 0; i < n; i++) sum += new Function('a', 'return a * ' + compiled++ + ';')(2);
    return sum;
  };
  compile(2000);
`;

test('idle and stopped profilers follow no code; one beside a running one does', () => {
  // The engine's estimate of the code its CPU profilers hold; a profiler
  // that records (and so follows code anyway) counts as 0 in it.
  const grown = childJson(`
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    const v8 = require('v8');
    ${COMPILE}
    const held = () => v8.getHeapCodeStatistics().cpu_profiler_metadata_size;
    const growth = (step) => { const before = held(); step(); return held() - before; };
    const a = profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 1000 });
    const idle = growth(() => compile(2000));
    profiling.startCpuProfiler(a);
    const b = profiling.start({ name: 'b', samplingIntervalMicroseconds: 1000 });
    profiling.stop(b);
    const besideRunning = growth(() => compile(2000));
    profiling.stop(a);
    const stopped = growth(() => compile(2000));
    console.log(JSON.stringify({ idle, besideRunning, stopped }));
  `);
  // Stopped beside a running profiler, b keeps following code, so that its
  // next start logs nothing into a: the measure sees 2,000 functions.
  assert.ok(grown.besideRunning > 100000, `beside a running one: ${grown.besideRunning} bytes`);
  assert.ok(grown.idle < 4096, `idle: ${grown.idle} bytes`);
  assert.ok(grown.stopped < 4096, `stopped: ${grown.stopped} bytes`);
});

test('restarts beside running profilers do not log all code into them again and again', {
  skip: process.platform !== 'linux' && 'V8 writes its perf map on Linux only',
}, () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'perf-basic-prof-'));
  // With --perf-basic-prof V8 writes a line to /tmp/perf-PID.map for every
  // code event it sends to its listeners, also when it logs all existing
  // code for a profiler, so the map shows each time that happens.
  const counted = childJson(
    `
    const { profiling } = require(process.env.NATIVE_EXT_ROOT);
    const fs = require('fs');
    const map = '/tmp/perf-' + process.pid + '.map';
    const lines = () => fs.readFileSync(map, 'utf8').split('\\n').length;
    try {
      ${COMPILE}
      let mark = lines();
      const ids = [profiling.start({ name: 'p0', samplingIntervalMicroseconds: 1000 })];
      const allCode = lines() - mark;
      for (let i = 1; i < 5; i++) ids.push(profiling.start({ name: 'p' + i, samplingIntervalMicroseconds: 1000 }));
      mark = lines();
      for (let r = 0; r < 60; r++) {
        if (profiling.stop(ids[0]) === null) throw new Error('no report');
        if (!profiling.startCpuProfiler(ids[0])) throw new Error('no restart');
      }
      const restarts = lines() - mark;
      for (const id of ids) profiling.stop(id);
      console.log(JSON.stringify({ allCode, restarts }));
    } finally {
      fs.rmSync(map, { force: true });
    }
  `,
    // The engine also writes an isolate-*.log into the working directory.
    { args: ['--perf-basic-prof'], cwd: scratch },
  );
  fs.rmSync(scratch, { recursive: true, force: true });
  assert.ok(counted.allCode > 2000, `one start logged ${counted.allCode} code objects`);
  // Each restart used to log all code into the four others, which kept the
  // copies: about 23 MB per restart with 20,000 functions.
  const logs = counted.restarts / counted.allCode;
  assert.ok(logs < 2, `60 restarts logged all code ${logs.toFixed(1)} times`);
});

const addressSpaceSkip =
  process.platform !== 'linux'
    ? 'address-space limits are checked on Linux'
    : /asan/.test(process.env.LD_PRELOAD || '') &&
      'AddressSanitizer reserves terabytes of shadow memory: no process starts under the limit';

test('creating profilers until none is left ends in the refusal, never in an abort', {
  skip: addressSpaceSkip,
}, () => {
  const cases = [
    ['getOrCreateCpuProfiler', 'GetOrCreateCpuProfiler: unable to allocate profiler.'],
    ['start', 'StartProfiling: unable to allocate profiler.'],
  ];
  for (const [call, message] of cases) {
    const source = `
      const { profiling } = require(${JSON.stringify(root)});
      let count = 0;
      try {
        for (;;) profiling.${call}({ name: 'p' + count++, samplingIntervalMicroseconds: 1000 });
      } catch (err) {
        console.log(JSON.stringify({ count, message: err.message }));
      }`;
    const run = spawnSync(
      '/bin/sh',
      ['-c', 'ulimit -v 6000000 && exec "$0" -e "$1"', process.execPath, source],
      { encoding: 'utf8', timeout: 120000 },
    );
    assert.equal(run.signal, null, `${call}: ${run.signal}\n${run.stderr.slice(-2000)}`);
    assert.equal(run.status, 0, `${call}: exit ${run.status}\n${run.stderr.slice(-2000)}`);
    const result = JSON.parse(run.stdout.trim().split('\n').pop());
    assert.equal(result.message, message, call);
    assert.ok(result.count > 1, `${call}: refused at once`);
  }
});

// AddressSanitizer holds freed memory in its quarantine (256 MB) before it
// gives it back; without one, the blocks our reset frees leave at once.
function asanReturnsFreedMemory() {
  if (!/asan/.test(process.env.LD_PRELOAD || '')) return {};
  return { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:quarantine_size_mb=0` };
}

test('the memory of a spike of open contexts returns when its run ends', () => {
  const result = childJson(spikeSource(250000, 1000), { env: asanReturnsFreedMemory() });
  assert.ok(result.records > 0);
  assert.ok(result.peak - result.before > 150 * MB, 'the spike took the memory it should');
  // Kept for life, the spike's memory stays at the peak (about 250 MB here).
  const grown = result.after - result.before;
  assert.ok(grown < 64 * MB, `RSS after the run: +${(grown / MB).toFixed(1)} MB`);
});
