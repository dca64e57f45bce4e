'use strict';
// Builds the native benchmarks and prints, per workload, our time against the
// standard container's (or malloc's) and the speed-up, measured in one run.
// Extra arguments go to the benchmark program, e.g. --benchmark_filter=arena.
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const exe = path.join(root, 'build', 'native', 'hash_table_bench');

// A sanitizer build would measure the sanitizer.
const env = { ...process.env };
delete env.NATIVE_EXT_SANITIZE;
const build = spawnSync(process.execPath, [path.join(root, 'scripts', 'test_native.js'), '--bench', '--build-only'], {
  cwd: root,
  env,
  stdio: ['ignore', 'ignore', 'inherit'],
});
if (build.status !== 0) {
  console.error('native_bench: build failed');
  process.exit(build.status || 1);
}

// Repetitions interleaved at random, so that a change in the machine's load
// hits both sides of a pair alike; the median stands for each row.
const userArgs = process.argv.slice(2);
const defaults = userArgs.some((a) => a.startsWith('--benchmark_repetitions'))
  ? []
  : ['--benchmark_repetitions=5', '--benchmark_enable_random_interleaving=true'];
const run = spawnSync(exe, ['--benchmark_format=json', ...defaults, ...userArgs], {
  cwd: root,
  encoding: 'utf8',
  maxBuffer: 64 * 1024 * 1024,
  stdio: ['ignore', 'pipe', 'inherit'],
});
if (run.status !== 0) {
  console.error(`native_bench: ${path.basename(exe)} exited with ${run.status}`);
  process.exit(run.status || 1);
}

const toNs = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
const report = JSON.parse(run.stdout);
const hasMedians = report.benchmarks.some((b) => b.aggregate_name === 'median');
const rows = new Map();
for (const b of report.benchmarks) {
  if (hasMedians ? b.aggregate_name !== 'median' : b.run_type === 'aggregate') continue;
  const [workload, impl, size] = b.run_name.split('/');
  const key = `${workload}/${size}`;
  if (!rows.has(key)) rows.set(key, { workload, size });
  // CPU time per operation (items per second count CPU time), so that time
  // spent descheduled on a busy machine does not count.
  rows.get(key)[impl] = b.items_per_second ? 1e9 / b.items_per_second : b.cpu_time * toNs[b.time_unit];
}

function goal(workload) {
  if (workload.startsWith('arena')) return 3;
  if (workload.includes('_get_')) return 2;
  return 1;
}

// Interleaved repetitions come out in random order; list rows as registered.
const order = [
  'sample_insert',
  'sample_get_hit',
  'sample_get_miss',
  'heap_collect',
  'heap_collect_put_first',
  'context_churn',
  'filter_get_hit',
  'filter_get_miss',
  'arena_alloc',
];
const rank = (w) => (order.includes(w) ? order.indexOf(w) : order.length);
const sorted = [...rows.values()].sort(
  (a, b) => rank(a.workload) - rank(b.workload) || a.workload.localeCompare(b.workload) || Number(a.size) - Number(b.size),
);

const header = ['workload', 'size', 'ours ns/op', 'std ns/op', 'speed-up', 'goal', ''];
const lines = [];
let missed = 0;
for (const row of sorted) {
  if (row.ours === undefined || row.std === undefined) continue;
  const ratio = row.std / row.ours;
  const want = goal(row.workload);
  const ok = ratio >= want;
  if (!ok) missed++;
  lines.push([
    row.workload,
    row.size,
    row.ours.toFixed(2),
    row.std.toFixed(2),
    `${ratio.toFixed(2)}x`,
    `>= ${want}x`,
    ok ? 'ok' : 'MISSED',
  ]);
}
const widths = header.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
const format = (cells) => cells.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
console.log(format(header));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const l of lines) console.log(format(l));
console.log(`\n${lines.length - missed} of ${lines.length} rows meet their goal (speed-up = std CPU time / ours, medians of interleaved repetitions).`);
