'use strict';
// The flame page in a real headless Chromium, driven over the DevTools
// protocol on a pipe (no libraries): it must load without console errors
// and show the frames of the whole run and of each trace.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { spawn, spawnSync } = require('node:child_process');
const formats = require('../formats');
const fx = require('./fixtures/format_reports');

const root = path.join(__dirname, '..');

function findChromium() {
  const fromEnv = process.env.CHROMIUM_PATH || process.env.CHROME_PATH;
  if (fromEnv) return fs.existsSync(fromEnv) ? fromEnv : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

const chromium = findChromium();
const skip = /asan/.test(process.env.LD_PRELOAD || '')
  ? 'Chromium would inherit the LD_PRELOAD of the AddressSanitizer runtime, under which it hangs at start'
  : chromium
    ? false
    : 'no chromium on PATH (install Debian\'s "chromium" package, or set CHROMIUM_PATH)';

// One browser with a message pipe on fds 3 (to it) and 4 (from it).
function launch() {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profileDir}`,
    '--remote-debugging-pipe',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const child = spawn(chromium, [...args, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  let buffered = '';
  child.stdio[4].on('data', (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf('\0')) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, reject } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} (${JSON.stringify(message.error)})`));
        else resolve(message.result);
      } else {
        for (const l of listeners) l(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error(`chromium exited: ${stderr}`));
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  const close = async () => {
    try {
      await Promise.race([send('Browser.close'), exited]);
    } catch {}
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
    fs.rmSync(profileDir, { recursive: true, force: true });
  };
  return { send, listeners, close };
}

// Opens the page in a fresh tab; returns the tab's session, its console
// errors so far (a live array) and an evaluator.
async function openPage(browser, file) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const errors = [];
  let loaded;
  const load = new Promise((resolve) => (loaded = resolve));
  browser.listeners.add((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === 'Runtime.exceptionThrown') errors.push(m.params.exceptionDetails.exception?.description || m.params.exceptionDetails.text);
    if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'assert')) errors.push(JSON.stringify(m.params.args));
    if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') errors.push(m.params.entry.text);
    if (m.method === 'Page.loadEventFired') loaded();
  });
  for (const domain of ['Runtime', 'Log', 'Page']) await browser.send(`${domain}.enable`, {}, sessionId);
  await browser.send('Page.navigate', { url: pathToFileURL(file).href }, sessionId);
  await load;
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await browser.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, sessionId);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
    return result.value;
  };
  return { errors, evaluate };
}

const FRAME_NAMES = "[...document.querySelectorAll('#graph g.frame-group')].map((g) => g.dataset.name)";
// Clicks a row of the view table and reads the frames once the view changed.
const showView = (id) => `new Promise((resolve) => {
  addEventListener('hashchange', () => resolve(${FRAME_NAMES}), { once: true });
  document.querySelector('#views tr[data-view="${id}"]').click();
})`;

test('the flame page shows the whole run, marks unattributed samples, and shows each trace', { skip, timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-page-'));
  const file = path.join(dir, 'flame.html');
  fs.writeFileSync(file, formats.toFlameGraphHtml(fx.cpuCases.mixed, { samplingIntervalMicroseconds: 1000, traceLabels: { [fx.TRACE_B]: 'GET </search>' } }));
  const browser = launch();
  try {
    const page = await openPage(browser, file);
    assert.equal(await page.evaluate('document.body.dataset.ready'), 'true');
    const whole = await page.evaluate(FRAME_NAMES);
    assert.deepEqual([...new Set(whole)].sort(), ['(garbage collector)', 'all', 'handle', 'parseCart', 'priceItems']);
    assert.equal(await page.evaluate("document.querySelectorAll('#graph rect.unattributed').length > 0"), true);
    assert.match(await page.evaluate("document.getElementById('legend').textContent"), /unattributed, 3 of 9 samples \(33\.3%\)/);
    const rows = await page.evaluate("[...document.querySelectorAll('#views tr.view')].map((tr) => tr.cells[0].textContent)");
    assert.deepEqual(rows, ['Whole run', `Trace ${fx.TRACE_A}`, 'GET </search>', 'Unattributed samples']);

    assert.deepEqual([...new Set(await page.evaluate(showView(`trace-${fx.TRACE_A}`)))].sort(), ['all', 'handle', 'parseCart', 'priceItems']);
    assert.deepEqual([...new Set(await page.evaluate(showView(`trace-${fx.TRACE_B}`)))].sort(), ['all', 'handle', 'priceItems']);
    assert.equal(await page.evaluate("document.querySelectorAll('#graph rect.unattributed').length"), 0);
    assert.deepEqual([...new Set(await page.evaluate(showView('unattributed')))].sort(), ['(garbage collector)', 'all', 'handle', 'priceItems']);
    const zoomed = await page.evaluate(`(() => {
      document.querySelector('#graph g.frame-group[data-name="handle"]').dispatchEvent(new MouseEvent('click'));
      return ${FRAME_NAMES};
    })()`);
    assert.deepEqual(zoomed, ['all', 'handle', 'priceItems'], 'zoomed into handle, its caller kept on top');
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('npm run demo writes the profile folder, and its flame page shows the requests', { skip, timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-demo-'));
  const browser = launch();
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
    const views = await page.evaluate("[...document.querySelectorAll('#views tr.view')].map((tr) => [tr.dataset.view, tr.cells[0].textContent])");
    const login = views.find(([, title]) => title === 'POST /login');
    assert.ok(login, JSON.stringify(views));
    const loginFrames = new Set(await page.evaluate(showView(login[0])));
    assert.ok(loginFrames.has('checkPassword'));
    assert.ok(!loginFrames.has('houseKeeping'), 'untraced work is not in a trace');
    assert.deepEqual(page.errors, []);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
