'use strict';
// npm run demo: one small workload per section, each observed through the
// native module and printed as a table; then the CPU and heap profiles are
// written as files (folder: --out DIR, LOOPSCOPE_DEMO_OUT, or a temp folder).
const native = require('..');
const { runMetricsDemo } = require('./metrics_demo');
const { runTraceDemo } = require('./trace_demo');
const { runHeapDemo } = require('./heap_demo');
const { outputFolder, writeProfileFiles, printProfileFiles } = require('./profile_files');

async function main() {
  await runMetricsDemo(native);
  console.log();
  const trace = await runTraceDemo(native);
  console.log();
  const heap = runHeapDemo(native);
  console.log();
  printProfileFiles(writeProfileFiles(outputFolder(), trace, heap));
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
