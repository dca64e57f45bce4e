'use strict';
// Misuse that long-running agents hit: sampling intervals the engine cannot
// take, and a context entered over and over without an exit.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChild, childJson } = require('./helpers/run_child');

// Each case runs in its own process: a hung engine sampler must not take the
// test runner with it, and a kill shows as a signal.
const hangGuardMs = 90000;

test('intervals below 1 us sample at 1 us, and the next profile start returns, ours and the inspector', () => {
  const result = runChild(
    `
    const native = require(process.env.NATIVE_EXT_ROOT);
    const inspector = require('node:inspector');
    const { postSync } = require('./test/helpers/inspector_post');
    const { busyLeaf } = require('./test/fixtures/cpu_workload');
    const samples = [];
    for (const interval of [-1, -1000, 2 ** 31, -(2 ** 31), 0.5]) {
      const id = native.profiling.start({ name: 'bad ' + interval, samplingIntervalMicroseconds: interval });
      busyLeaf(100);
      const report = native.profiling.stop(id);
      samples.push(report === null ? -1 : report.stacktraces.length);
    }
    const later = native.profiling.start({ name: 'later', samplingIntervalMicroseconds: 1000 });
    busyLeaf(50);
    const laterReport = native.profiling.stop(later);
    const session = new inspector.Session();
    session.connect();
    postSync(session, 'Profiler.enable');
    postSync(session, 'Profiler.start');
    busyLeaf(50);
    const { profile } = postSync(session, 'Profiler.stop');
    session.disconnect();
    console.log(JSON.stringify({ samples, later: laterReport !== null, inspector: profile.samples.length > 0 }));
    `,
    { timeout: hangGuardMs },
  );
  assert.equal(result.signal, null, `hung or crashed: ${result.signal}\n${result.stderr.slice(-2000)}`);
  assert.equal(result.status, 0, result.stderr.slice(-2000));
  const out = JSON.parse(result.stdout.trim().split('\n').pop());
  // Sent as given, the engine's sampler floods the thread and records 0-3
  // samples; at 1 us it samples as fast as it can keep up.
  for (const n of out.samples) assert.ok(n >= 20, `only ${n} samples in 100 ms busy: ${out.samples}`);
  assert.equal(out.later, true);
  assert.equal(out.inspector, true);
});

test('one context entered past the stack limit keeps memory bounded; stop, collect and other contexts work', () => {
  const out = childJson(
    `
    const native = require(process.env.NATIVE_EXT_ROOT);
    const { profiling } = native;
    const fs = require('node:fs');
    const vmBytes = () => Number(/VmSize:\\s+(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const { busyLeaf } = require('./test/fixtures/cpu_workload');
    const id = profiling.start({ name: 'deep', samplingIntervalMicroseconds: 1000 });
    const root = {};
    const trace = '0af7651916cd43dd8448eb211c80319c';
    const span = 'b7ad6b7169203331';
    // 64 MiB blocks hold 1,048,575 activations of 64 bytes: stacks stop at
    // 1,005,310 (the last capacity below), the next array would need 96.5 MB.
    for (let i = 0; i < 1100000; i++) profiling.enterContext(root, trace, span);
    const before = vmBytes();
    for (let i = 0; i < 5000; i++) profiling.enterContext(root, trace, span);
    const grown = vmBytes() - before;
    // Another context still opens and closes, and its span shows up.
    const other = {};
    profiling.enterContext(other, 'ffffffffffffffffffffffffffffffff', 'ffffffffffffffff');
    busyLeaf(60);
    profiling.exitContext(other);
    const collected = profiling.collect(id);
    const spans = new Set();
    for (const s of collected.stacktraces) if (s.spanId) spans.add(Buffer.from(s.spanId).toString('hex'));
    const stopped = profiling.stop(id);
    console.log(JSON.stringify({ grown, collected: collected !== null, spans: [...spans], stopped: stopped !== null }));
    `,
    { timeout: hangGuardMs },
  );
  // Unbounded, each refused enter linked another 64 MiB block.
  assert.ok(out.grown < 256 * 1024 * 1024, `virtual memory grew ${out.grown} bytes over 5,000 enters`);
  assert.equal(out.collected, true);
  assert.equal(out.stopped, true);
  assert.deepEqual(out.spans, ['ffffffffffffffff']);
});
