'use strict';
// npm run demo: one small workload per section, each observed through the
// native module and printed as a table.
const native = require('..');
const { runMetricsDemo } = require('./metrics_demo');
const { runTraceDemo } = require('./trace_demo');
const { runHeapDemo } = require('./heap_demo');

const sections = [runMetricsDemo, runTraceDemo, runHeapDemo];

async function main() {
  for (const [i, section] of sections.entries()) {
    if (i > 0) console.log();
    await section(native);
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
