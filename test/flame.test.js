'use strict';
// The flame page in a real headless Chromium at 1400x900, driven over the
// DevTools protocol: it must load without console errors, show the graph in
// the first screen, rank the groups of traces, list the rest as one "other"
// row, highlight frames by name, show every view, keep hostile names inert,
// and draw a stack of any depth.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const formats = require('../formats');
const fx = require('./fixtures/format_reports');
const { findChromium, launch, openPage } = require('./helpers/chromium');

const root = path.join(__dirname, '..');
const chromium = findChromium();
const skip = /asan/.test(process.env.LD_PRELOAD || '')
  ? 'Chromium would inherit the LD_PRELOAD of the AddressSanitizer runtime, under which it hangs at start'
  : chromium
    ? false
    : 'no chromium on PATH (install Debian\'s "chromium" package, or set CHROMIUM_PATH)';

const FRAME_NAMES = "[...document.querySelectorAll('#graph g.frame-group')].map((g) => g.dataset.name)";
// Clicks a row of the side bar and reads the frames once the view changed.
const showView = (id) => `new Promise((resolve) => {
  addEventListener('hashchange', () => resolve(${FRAME_NAMES}), { once: true });
  document.querySelector('#side tr[data-view="${id}"]').click();
})`;
const ROWS = (table) => `[...document.querySelectorAll('#${table} tr.view')].map((tr) => [tr.dataset.view, ...[...tr.cells].map((c) => c.textContent)])`;

// Writes the page to a fresh folder, opens it in a fresh browser, runs fn.
async function withPage(html, fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-page-'));
  const file = path.join(dir, 'flame.html');
  fs.writeFileSync(file, html);
  const browser = launch(chromium);
  try {
    const page = await openPage(browser, file);
    assert.equal(await page.evaluate('document.body.dataset.ready'), 'true', page.errors.join('\n'));
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('1,000 traces grouped by route: graph in the first screen, groups ranked, an "other" row, search, a view per group and per trace', { skip, timeout: 120000 }, async () => {
  const { report, labels } = fx.groupedReport({ traces: 1000, routes: 80 });
  await withPage(formats.toFlameGraphHtml(report, { samplingIntervalMicroseconds: 1000, traceLabels: labels }), async (page) => {
    const top = await page.evaluate("document.querySelector('#graph svg rect.frame').getBoundingClientRect().top");
    assert.ok(top >= 0 && top < 900, `graph starts at ${top} px`);

    const groups = await page.evaluate(ROWS('groups'));
    const listed = groups.filter(([id]) => id.startsWith('group-'));
    assert.equal(listed.length, 50);
    const samples = listed.map((g) => Number(g[3]));
    assert.deepEqual(samples, [...samples].sort((a, b) => b - a), 'groups ranked by samples');
    // Every route's samples, counted from the records.
    const want = new Map();
    for (const r of report.stacktraces) {
      if (!r.traceId) continue;
      const label = labels.get(r.traceId.toString('hex'));
      want.set(label, (want.get(label) || 0) + 1);
    }
    const ranked = [...want].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
    assert.deepEqual(listed.map((g) => [g[1], Number(g[3])]), ranked.slice(0, 50));
    const other = groups.find(([id]) => id === 'other');
    assert.ok(other, 'an "other" row');
    assert.equal(other[1], 'Other (30 groups)');
    assert.equal(Number(other[3]), ranked.slice(50).reduce((a, [, n]) => a + n, 0));

    // A group's view holds its own work only, and lists its traces.
    const [firstId, firstLabel] = listed[0];
    const r = Number(firstLabel.split('/').pop());
    const inGroup = new Set(await page.evaluate(showView(firstId)));
    assert.ok(inGroup.has(`work${r}`) && inGroup.has(`handle${r}`), [...inGroup].join());
    assert.ok(![...inGroup].some((n) => /^(work|handle)\d+$/.test(n) && n !== `work${r}` && n !== `handle${r}`), [...inGroup].join());
    assert.ok(!inGroup.has('houseKeeping'));
    const traces = await page.evaluate(ROWS('traces'));
    const groupTraces = [...labels].filter(([, l]) => l === firstLabel).map(([id]) => id);
    assert.deepEqual(traces.map(([id]) => id.slice(6)).sort(), groupTraces.sort());
    const traceSamples = traces.map((t) => Number(t[3]));
    assert.deepEqual(traceSamples, [...traceSamples].sort((a, b) => b - a), 'traces ranked by samples');

    // One trace's view: its samples only.
    const [traceView] = traces[0];
    const one = await page.evaluate(showView(traceView));
    assert.ok(one.includes(`work${r}`));
    const legend = await page.evaluate("document.getElementById('legend').textContent");
    assert.match(legend, new RegExp(`^Trace ${traceView.slice(6)}: ${traces[0][3]} samples`));

    // The rest of the groups together.
    const rest = new Set(await page.evaluate(showView('other')));
    const restRoute = Number(ranked[60][0].split('/').pop());
    assert.ok(rest.has(`work${restRoute}`) && !rest.has(`work${r}`));
    const restTraces = (await page.evaluate(ROWS('traces'))).map((t) => Number(t[3]));
    assert.equal(restTraces.length, 50);
    assert.deepEqual(restTraces, [...restTraces].sort((a, b) => b - a), 'the traces of the other groups ranked by samples');

    // Search marks the frames whose names match, in the view shown.
    await page.evaluate(showView('all'));
    const marked = await page.evaluate(`(() => {
      const box = document.getElementById('search');
      box.value = 'WORK1';
      box.dispatchEvent(new Event('input'));
      return [...document.querySelectorAll('#graph rect.frame.match')].map((r) => r.parentNode.dataset.name);
    })()`);
    assert.ok(marked.length >= 10, `${marked.length} frames marked`);
    assert.ok(marked.every((n) => n.toLowerCase().includes('work1')), marked.join());
    const unmarked = await page.evaluate("[...document.querySelectorAll('#graph rect.frame:not(.match)')].map((r) => r.parentNode.dataset.name)");
    assert.ok(!unmarked.some((n) => n.toLowerCase().includes('work1')));
    assert.match(await page.evaluate("document.getElementById('matches').textContent"), /^\d+\.\d% of samples match$/);
  });
});

test('the whole run marks unattributed samples, and each trace and the unattributed samples have a view', { skip, timeout: 120000 }, async () => {
  const html = formats.toFlameGraphHtml(fx.cpuCases.mixed, { samplingIntervalMicroseconds: 1000, traceLabels: { [fx.TRACE_B.toUpperCase()]: 'GET </search>' } });
  await withPage(html, async (page) => {
    const whole = await page.evaluate(FRAME_NAMES);
    assert.deepEqual([...new Set(whole)].sort(), ['(garbage collector)', 'all', 'handle', 'parseCart', 'priceItems']);
    assert.equal(await page.evaluate("document.querySelectorAll('#graph rect.unattributed').length > 0"), true);
    assert.match(await page.evaluate("document.getElementById('legend').textContent"), /unattributed, 3 of 9 samples \(33\.3%\)/);
    // One trace is labelled (its label given in upper-case hex), one is not.
    const groups = await page.evaluate(ROWS('groups'));
    assert.deepEqual(groups.map((g) => g.slice(1)), [['(no label)', '1', '4', '44.4%'], ['GET </search>', '1', '2', '22.2%']]);

    assert.deepEqual([...new Set(await page.evaluate(showView(`trace-${fx.TRACE_A}`)))].sort(), ['all', 'handle', 'parseCart', 'priceItems']);
    await page.evaluate(showView('group-1'));
    assert.deepEqual([...new Set(await page.evaluate(showView(`trace-${fx.TRACE_B}`)))].sort(), ['all', 'handle', 'priceItems']);
    assert.equal(await page.evaluate("document.querySelectorAll('#graph rect.unattributed').length"), 0);
    assert.deepEqual([...new Set(await page.evaluate(showView('unattributed')))].sort(), ['(garbage collector)', 'all', 'handle', 'priceItems']);
    const zoomed = await page.evaluate(`(() => {
      document.querySelector('#graph g.frame-group[data-name="handle"]').dispatchEvent(new MouseEvent('click'));
      return ${FRAME_NAMES};
    })()`);
    assert.deepEqual(zoomed, ['all', 'handle', 'priceItems'], 'zoomed into handle, its caller kept on top');
  });
});

test('hostile function, file and label names stay text; the policy runs the page\'s own script only', { skip, timeout: 120000 }, async () => {
  const hostile = [
    '</script><script>window.__pwned = 1</script>',
    '<img src=x onerror="window.__pwned = 2">',
    '"><svg onload="window.__pwned = 3">',
    "'); window.__pwned = 4; ('",
    '\u2028\u2029</title><!--',
  ];
  const trace = 'ab'.repeat(16);
  const report = {
    startTimeNanos: '1000',
    stacktraces: hostile.map((name, i) => ({
      timestamp: String(2000 + i),
      stacktrace: [[`/srv/${name}.js`, name, 1, 1], ['/srv/app.js', 'main', 1, 1]],
      traceId: Buffer.from(trace, 'hex'),
      spanId: Buffer.alloc(8, 1),
    })),
  };
  const html = formats.toFlameGraphHtml(report, { title: hostile[0], traceLabels: { [trace]: hostile[1] } });
  const policy = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/)[1];
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  const scriptHash = policy.match(/script-src 'sha256-([^']+)'/)[1];
  const inline = html.match(/<script>([\s\S]*?)<\/script>/)[1];
  assert.equal(crypto.createHash('sha256').update(inline).digest('base64'), scriptHash, 'the policy names the page script by its hash');
  assert.equal(html.match(/<script[\s>]/g).length, 2, 'the data and the renderer, no other script element');

  await withPage(html, async (page) => {
    assert.equal(await page.evaluate('window.__pwned'), undefined);
    const names = new Set(await page.evaluate(FRAME_NAMES));
    for (const name of hostile) assert.ok(names.has(name), `${JSON.stringify(name)} shown as text`);
    assert.equal(await page.evaluate('document.title'), hostile[0]);
    assert.equal(await page.evaluate("document.querySelector('#groups tr.view').cells[0].textContent"), hostile[1]);
    assert.equal(await page.evaluate("document.querySelectorAll('img, iframe, object, embed, #graph script').length"), 0);
    // A script added later is refused by the policy, as any injected one would be.
    const ran = await page.evaluate(`new Promise((resolve) => {
      addEventListener('securitypolicyviolation', () => resolve(window.__injected === undefined ? 'blocked' : 'ran'), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__injected = 1';
      document.body.appendChild(s);
      setTimeout(() => resolve(window.__injected === undefined ? 'no violation event' : 'ran'), 2000);
    })`);
    assert.equal(ran, 'blocked');
    page.errors.length = 0; // the refusal is reported as a console error
  });
});

test('a stack of 30,000 frames draws, cut at a readable depth, and zooms further down', { skip, timeout: 120000 }, async () => {
  const depth = 30000;
  const stack = [];
  for (let i = depth - 1; i >= 0; i--) stack.push(['/srv/app/deep.js', `level${i}`, i + 1, 1]);
  const report = { startTimeNanos: '1000', stacktraces: [{ timestamp: '2000', stacktrace: stack }, { timestamp: '3000', stacktrace: stack.slice(5) }] };
  await withPage(formats.toFlameGraphHtml(report), async (page) => {
    const drawn = await page.evaluate(FRAME_NAMES);
    assert.equal(drawn[0], 'all');
    assert.ok(drawn.length >= 100 && drawn.length < 2000, `${drawn.length} frames drawn`);
    assert.match(await page.evaluate("document.getElementById('legend').textContent"), /deeper than \d+ rows/);
    const deepest = drawn.at(-1);
    const below = await page.evaluate(`(() => {
      document.querySelector('#graph g.frame-group[data-name="${deepest}"]').dispatchEvent(new MouseEvent('click'));
      return ${FRAME_NAMES};
    })()`);
    const level = (n) => Number(n.slice(5));
    assert.ok(below.some((n) => n.startsWith('level') && level(n) > level(deepest)), 'zoomed in, the frames below show');
  });
});

test('npm run demo writes the profile folder, and its flame page shows the requests', { skip, timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-demo-'));
  const browser = launch(chromium);
  try {
    const demo = spawnSync(process.execPath, [path.join(root, 'demo', 'demo.js'), '--out', dir], { encoding: 'utf8', timeout: 120000 });
    assert.equal(demo.status, 0, demo.stderr);
    assert.ok(demo.stdout.includes(`Profiles written to ${dir}`), demo.stdout);
    for (const name of ['flame.html', 'cpu.pb.gz', 'cpu.cpuprofile', 'cpu.folded', 'heap.pb.gz']) {
      assert.ok(fs.statSync(path.join(dir, name)).size > 0, name);
    }
    const page = await openPage(browser, path.join(dir, 'flame.html'));
    const whole = new Set(await page.evaluate(FRAME_NAMES));
    for (const name of ['serve', 'priceItems', 'checkPassword', 'resizeImage', 'houseKeeping']) assert.ok(whole.has(name), `${name} in the whole run`);
    const groups = await page.evaluate(ROWS('groups'));
    const login = groups.find(([, label]) => label === 'POST /login');
    assert.ok(login, JSON.stringify(groups));
    const loginFrames = new Set(await page.evaluate(showView(login[0])));
    assert.ok(loginFrames.has('checkPassword'));
    assert.ok(!loginFrames.has('houseKeeping'), 'untraced work is not in a trace');
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
