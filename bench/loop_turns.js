'use strict';
// Loop-turn throughput of a long setImmediate chain with the lag and GC
// samplers installed, against the same chain without them, and Node's own
// event loop delay monitor and @datadog/native-metrics (install with
// `npm install --prefix bench`; skipped when absent) as references. Each
// condition runs in its own process (the samplers cannot be removed once
// installed); processes are interleaved so that drift of the machine hits
// every condition alike. Then the user instructions each condition adds per
// empty turn, from perf stat around the chain alone (bench/support/perf_region.js).
//   node bench/loop_turns.js [turns=1000000] [repetitions=7]
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const { counter, perUnit } = require('./support/perf_region');
const { median, spread } = require('./support/stats');

let peerAvailable = true;
try {
  require.resolve('@datadog/native-metrics');
} catch {
  peerAvailable = false;
}
const conditions = ['baseline', 'metrics.start', 'monitorEventLoopDelay'].concat(
  peerAvailable ? ['@datadog/native-metrics'] : [],
);

function install(condition) {
  if (condition === 'metrics.start') require(root).metrics.start();
  if (condition === 'monitorEventLoopDelay') {
    require('perf_hooks').monitorEventLoopDelay({ resolution: 10 }).enable();
  }
  if (condition === '@datadog/native-metrics') require('@datadog/native-metrics').start();
}

function chain(n, done) {
  let left = n;
  const next = () => (--left > 0 ? setImmediate(next) : done());
  setImmediate(next);
}

// A chain of turns with the counter on, after a warm-up chain.
function countedChild(condition, turns, ctlPath, ackPath) {
  install(condition);
  chain(10000, () => {
    const c = counter(ctlPath, ackPath);
    c.on();
    chain(turns, () => c.off());
  });
}

function instructions() {
  const turns = 200000;
  const reps = 5;
  const figures = {};
  for (const condition of conditions) {
    figures[condition] = perUnit(
      (n) => [__filename, '--counted', condition, String(n)],
      turns,
      reps,
    );
    if (!figures[condition]) {
      console.log(
        '  (perf stat is not available here: bench/callback_instructions.js counts the same ' +
          'with callgrind)',
      );
      return;
    }
  }
  const base = median(figures.baseline);
  console.log(
    `  user instructions per empty turn, main thread (perf stat, N = ${turns}; median of ${reps} [range]):`,
  );
  for (const condition of conditions) {
    const extra = figures[condition].map((x) => x - base);
    console.log(
      `    ${condition.padEnd(24)} ${median(figures[condition]).toFixed(0).padStart(6)}` +
        (condition === 'baseline' ? '' : `   extra ${spread(extra)}`),
    );
  }
}

function child(condition, turns, rounds) {
  install(condition);
  const wall = [];
  const cpu = [];
  function round(i) {
    if (i === rounds) {
      process.stdout.write(JSON.stringify({ wall: median(wall), cpu: median(cpu) }) + '\n');
      return;
    }
    const start = process.hrtime.bigint();
    const startCpu = process.cpuUsage();
    chain(turns, () => {
      const ns = Number(process.hrtime.bigint() - start);
      const used = process.cpuUsage(startCpu);
      wall.push(turns / (ns / 1e9));
      cpu.push(turns / ((used.user + used.system) / 1e6));
      round(i + 1);
    });
  }
  // Warm-up round so that every condition measures optimised code.
  chain(Math.min(turns, 100000), () => round(0));
}

function main() {
  const turns = Number(process.argv[2]) || 1e6;
  const repetitions = Number(process.argv[3]) || 7;
  const rounds = 3;
  const rates = { wall: {}, cpu: {} };
  for (const c of conditions) {
    rates.wall[c] = [];
    rates.cpu[c] = [];
  }
  for (let rep = 0; rep < repetitions; rep++) {
    // Rotate the order so no condition always runs first.
    for (let k = 0; k < conditions.length; k++) {
      const condition = conditions[(rep + k) % conditions.length];
      const result = spawnSync(
        process.execPath,
        [__filename, '--child', condition, String(turns), String(rounds)],
        { encoding: 'utf8' },
      );
      if (result.status !== 0) {
        process.stderr.write(result.stderr);
        throw new Error(`${condition} run failed`);
      }
      const { wall, cpu } = JSON.parse(result.stdout);
      rates.wall[condition].push(wall);
      rates.cpu[condition].push(cpu);
    }
  }
  console.log(
    `loop turns: ${turns} setImmediate turns x ${rounds} rounds, ` +
      `${repetitions} interleaved processes per condition (medians, range in brackets)`,
  );
  for (const clock of ['wall', 'cpu']) {
    const base = median(rates[clock].baseline);
    console.log(`  turns per ${clock === 'wall' ? 'wall-clock' : 'CPU'} second:`);
    for (const condition of conditions) {
      const list = rates[clock][condition];
      const range = [Math.min(...list), Math.max(...list)].map((r) => (r / 1e6).toFixed(3));
      const extraNs = (1 / median(list) - 1 / base) * 1e9;
      console.log(
        `    ${condition.padEnd(24)} ${(median(list) / 1e6).toFixed(3)} M/s [${range.join('-')}]` +
          `   ratio ${(median(list) / base).toFixed(3)}   ${extraNs >= 0 ? '+' : ''}${extraNs.toFixed(0)} ns/turn`,
      );
    }
  }
  const ratio = (clock) => median(rates[clock]['metrics.start']) / median(rates[clock].baseline);
  console.log(
    `  metrics.start throughput ratio: ${ratio('wall').toFixed(3)} wall, ` +
      `${ratio('cpu').toFixed(3)} CPU (goal >= 0.97)`,
  );
  instructions();
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5]));
} else if (process.argv[2] === '--counted') {
  countedChild(process.argv[3], Number(process.argv[4]), process.argv[5], process.argv[6]);
} else if (process.argv[2] === '--instructions') {
  instructions();
} else {
  main();
}
