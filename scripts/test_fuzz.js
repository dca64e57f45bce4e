'use strict';
// Builds the libFuzzer targets of test/fuzz with clang (AddressSanitizer and
// UBSan on) and runs each for a bounded time from its seed corpus in
// test/fuzz/corpus. Any finding (a failed check, a sanitizer report, a leak,
// a timeout or an out-of-memory) fails the run and leaves its input in
// .cache/fuzz/findings. The build and the inputs found so far live in
// .cache/fuzz too, where a rebuild of the add-on (which empties build/)
// leaves them.
//   node scripts/test_fuzz.js [--seconds=20] [name...]   e.g. hash_table arena
// FUZZ_CXX picks the compiler (default clang++).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const fuzzDir = path.join(root, 'test', 'fuzz');
const workDir = path.join(root, '.cache', 'fuzz');
const buildDir = path.join(workDir, 'build');
const findings = path.join(workDir, 'findings');

function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) {
    console.error(`${cmd}: ${result.error.message}`);
    process.exit(1);
  }
  return result;
}

function mustRun(cmd, args) {
  const result = run(cmd, args);
  if (result.status !== 0) process.exit(result.status || 1);
}

const args = process.argv.slice(2);
const secondsArg = args.find((a) => a.startsWith('--seconds='));
const seconds = secondsArg ? Number(secondsArg.slice('--seconds='.length)) : 20;
if (!(seconds > 0)) {
  console.error(`test_fuzz: --seconds needs a positive number, not ${secondsArg}`);
  process.exit(2);
}
const only = args.filter((a) => !a.startsWith('--'));
const targets = fs
  .readdirSync(fuzzDir)
  .filter((f) => f.endsWith('_fuzz.cpp'))
  .map((f) => f.slice(0, -'_fuzz.cpp'.length))
  .filter((name) => only.length === 0 || only.includes(name))
  .sort();
if (targets.length === 0) {
  console.error(`test_fuzz: no target named ${only.join(', ')}`);
  process.exit(2);
}

const cxx = process.env.FUZZ_CXX || 'clang++';
const jobs = String(Math.max(1, Math.min(8, os.cpus().length)));
mustRun('cmake', [
  '-S', path.join(root, 'test', 'native'), '-B', buildDir,
  '-DNATIVE_EXT_FUZZ=ON', `-DCMAKE_CXX_COMPILER=${cxx}`,
]);
mustRun('cmake', ['--build', buildDir, '-j', jobs, '--target', 'fuzzers']);
fs.mkdirSync(findings, { recursive: true });

const env = {
  ...process.env,
  // A leak is a finding; so is any UBSan report (the build does not recover).
  ASAN_OPTIONS: 'detect_leaks=1',
  UBSAN_OPTIONS: 'print_stacktrace=1',
};
const failed = [];
for (const name of targets) {
  const binary = path.join(buildDir, 'fuzz', `${name}_fuzz`);
  const seeds = path.join(fuzzDir, 'corpus', name);
  // New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  const scratch = path.join(workDir, 'corpus', name);
  fs.mkdirSync(scratch, { recursive: true });
  console.log(`\n==> fuzz ${name} for ${seconds} s (seeds: ${path.relative(root, seeds)})`);
  const started = process.hrtime.bigint();
  const result = spawnSync(
    binary,
    [
      `-max_total_time=${seconds}`,
      '-timeout=60',  // generous: a shared machine can stall a process for seconds
      '-rss_limit_mb=2048',
      '-print_final_stats=1',
      `-artifact_prefix=${path.join(findings, `${name}-`)}`,
      scratch,
      seeds,
    ],
    { cwd: root, env, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 },
  );
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const output = `${result.stdout || ''}${result.stderr || ''}`;
  const stat = (key) => (new RegExp(`stat::${key}:\\s+(\\d+)`).exec(output) || [])[1];
  if (result.error || result.status !== 0) {
    // The whole report: the check or sanitizer message and the input's file.
    process.stdout.write(output.split('\n').slice(-80).join('\n'));
    console.log(`fuzz ${name}: FINDING after ${elapsed.toFixed(1)} s (exit ${result.status})`);
    failed.push(name);
  } else {
    const units = stat('number_of_executed_units');
    console.log(
      `fuzz ${name}: ${units} inputs in ${elapsed.toFixed(1)} s ` +
        `(${Math.round(units / elapsed)}/s), peak RSS ${stat('peak_rss_mb')} MB, no finding`,
    );
  }
}
if (failed.length > 0) {
  console.error(`\nfindings in: ${failed.join(', ')}; inputs in ${path.relative(root, findings)}`);
  console.error(
    `reproduce one with: ${path.relative(root, buildDir)}/fuzz/<name>_fuzz ` +
      `${path.relative(root, findings)}/<file>`,
  );
  process.exit(1);
}
