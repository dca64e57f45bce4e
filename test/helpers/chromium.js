'use strict';
// A headless Chromium driven over the DevTools protocol on a pipe (no
// libraries), for the flame page's test and benchmark.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { spawn } = require('node:child_process');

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

// One browser with a message pipe on fds 3 (to it) and 4 (from it).
function launch(chromium = findChromium(), { width = 1400, height = 900 } = {}) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'flame-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--window-size=${width},${height}`,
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
  // A browser that dies breaks both pipes (ECONNRESET, EPIPE); its exit
  // status and last words say why, so every pending and later call fails
  // with those instead.
  let exitStatus = null;
  const died = () => new Error(`chromium exited with ${exitStatus}:\n${stderr}`);
  for (const pipe of [child.stdio[3], child.stdio[4]]) pipe.on('error', () => {});
  const exited = new Promise((resolve) => {
    child.on('error', (err) => {
      exitStatus = `an error: ${err.message}`;
      resolve();
    });
    child.on('exit', (code, signal) => {
      exitStatus = signal ? `signal ${signal}` : `code ${code}`;
      resolve();
    });
  });
  exited.then(() => {
    for (const { reject } of pending.values()) reject(died());
    pending.clear();
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      if (exitStatus !== null) {
        reject(died());
        return;
      }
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
  return { send, listeners, close, width, height };
}

// Opens a file in a fresh tab of the browser's window size; returns its
// console errors so far (a live array), an evaluator, and the milliseconds
// from navigation to the load event.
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
  await browser.send('Emulation.setDeviceMetricsOverride', { width: browser.width, height: browser.height, deviceScaleFactor: 1, mobile: false }, sessionId);
  const started = process.hrtime.bigint();
  await browser.send('Page.navigate', { url: pathToFileURL(file).href }, sessionId);
  await load;
  const loadMs = Number(process.hrtime.bigint() - started) / 1e6;
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await browser.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, sessionId);
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
    return result.value;
  };
  const metrics = async () => {
    const { metrics: list } = await browser.send('Performance.getMetrics', {}, sessionId);
    return Object.fromEntries(list.map((m) => [m.name, m.value]));
  };
  await browser.send('Performance.enable', {}, sessionId);
  return { errors, evaluate, metrics, loadMs, sessionId };
}

module.exports = { findChromium, launch, openPage };
