'use strict';
// The native tests and the JS suites against AddressSanitizer + UBSan builds
// (NATIVE_EXT_SANITIZE=address,undefined): the add-on is built with g++'s
// sanitizers, and every node process of the JS run gets g++'s ASan runtime
// through LD_PRELOAD, which a sanitized add-on needs (node itself is not
// sanitized). Any sanitizer report fails the run: each one stops its
// process (the build does not recover), and ASan's also go to files, printed
// at the end, so that a child's report shows even when a test kept its
// output. (UBSan ignores log_path beside the ASan runtime: its reports go to
// the process's stderr.)
//   node scripts/test_sanitized.js [substring...]   JS files as test_js.js takes them
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const sanitize = 'address,undefined';

function run(cmd, args, env) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) {
    console.error(`${cmd}: ${result.error.message}`);
    return 1;
  }
  return result.status === null ? 1 : result.status;
}

function asanRuntime() {
  const result = spawnSync('gcc', ['-print-file-name=libasan.so'], { encoding: 'utf8' });
  const file = (result.stdout || '').trim();
  // gcc echoes the bare name when it has no such library.
  if (result.status !== 0 || !path.isAbsolute(file) || !fs.existsSync(file)) {
    console.error('test_sanitized: gcc has no libasan.so (Debian/Ubuntu: install g++)');
    process.exit(1);
  }
  return fs.realpathSync(file);
}

const reports = fs.mkdtempSync(path.join(os.tmpdir(), 'sanitizer-reports-'));
const buildEnv = { ...process.env, NATIVE_EXT_SANITIZE: sanitize };
const testEnv = {
  ...buildEnv,
  LD_PRELOAD: asanRuntime(),
  // Leaks: node's own start-up allocations would be reported; the native
  // tests and the fuzzers check ours. UBSan stops at its first report.
  ASAN_OPTIONS: `detect_leaks=0:log_path=${path.join(reports, 'asan')}`,
  UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
};

let status = run(process.execPath, [path.join(__dirname, 'test_native.js')], buildEnv);
// Built here, without the runtime preloaded into the compilers.
if (status === 0) status = run(process.execPath, [path.join(__dirname, 'build.js'), '--if-needed'], buildEnv);
if (status === 0) {
  status = run(process.execPath, [path.join(__dirname, 'test_js.js'), ...process.argv.slice(2)], testEnv);
}

const found = fs.readdirSync(reports).sort();
for (const file of found) {
  console.error(`\n==> sanitizer report ${file}`);
  console.error(fs.readFileSync(path.join(reports, file), 'utf8'));
}
fs.rmSync(reports, { recursive: true, force: true });
if (found.length > 0) {
  console.error(`test_sanitized: ${found.length} sanitizer report(s)`);
  process.exit(1);
}
process.exit(status);
