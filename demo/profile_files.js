'use strict';
// Writes the demo's CPU and heap profiles as files that tools open, and the
// flame page, into one folder: --out DIR, else LOOPSCOPE_DEMO_OUT, else
// loopscope-demo in the system's temp folder. Each run replaces the files.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const formats = require('../formats');

function outputFolder(argv = process.argv.slice(2), env = process.env) {
  const at = argv.indexOf('--out');
  if (at >= 0 && argv[at + 1]) return path.resolve(argv[at + 1]);
  if (env.LOOPSCOPE_DEMO_OUT) return path.resolve(env.LOOPSCOPE_DEMO_OUT);
  return path.join(os.tmpdir(), 'loopscope-demo');
}

function slug(text) {
  return text.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').toLowerCase();
}

// trace: { report, requests, samplingIntervalMicroseconds } from the trace
// demo; heap: { profile, sampleIntervalBytes } from the heap demo (either
// may be null). Returns the folder and the files written, by name.
function writeProfileFiles(dir, trace, heap) {
  fs.mkdirSync(dir, { recursive: true });
  const written = [];
  const write = (name, data) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, data);
    written.push(name);
  };
  if (trace && trace.report) {
    const options = { samplingIntervalMicroseconds: trace.samplingIntervalMicroseconds };
    const routes = Object.fromEntries(trace.requests.map((r) => [r.traceId, r.route]));
    write('cpu.pb.gz', formats.encodePprof(formats.toPprof(trace.report, options)));
    write('cpu.cpuprofile', JSON.stringify(formats.toCpuProfile(trace.report)));
    write('cpu.folded', formats.toFolded(trace.report));
    for (const [traceId, text] of formats.toFolded(trace.report, { byTrace: true })) {
      const name = routes[traceId] ? `${slug(routes[traceId])}-${traceId}` : traceId;
      write(path.join('folded', `${name}.folded`), text);
    }
    write('flame.html', formats.toFlameGraphHtml(trace.report, { ...options, title: 'loopscope demo: CPU by request', traceLabels: routes }));
  }
  if (heap && heap.profile) {
    write('heap.pb.gz', formats.encodePprof(formats.heapToPprof(heap.profile, { sampleIntervalBytes: heap.sampleIntervalBytes, startTime: heap.startTime })));
  }
  return { dir, written };
}

function printProfileFiles({ dir, written }, log = console.log) {
  log(`Profiles written to ${dir}`);
  const top = written.filter((f) => !f.includes(path.sep));
  const perTrace = written.length - top.length;
  for (const f of top) log(`  ${f}`);
  if (perTrace > 0) log(`  folded/ (${perTrace} files, one per trace and one for unattributed samples)`);
  log(`Open ${path.join(dir, 'flame.html')} in a browser; README "Opening the profiles" lists the tools for the rest.`);
}

module.exports = { outputFolder, writeProfileFiles, printProfileFiles };
