// Debian's Firefox ESR driven through WebDriver BiDi over a WebSocket (Debian's node-ws): the same
// few things the page's tests ask of a browser as cdp.mjs gives them in Chromium, nothing fetched
// from npm.
//
//   const browser = await launch({ executablePath, env });
//   const page = await browser.newPage();
//   await page.goto(url); await page.evaluate(fn, ...args); await page.keyboard.press('Enter');
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { loadWebSocket } from './cdp.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const kCommandTimeoutMs = 60000;

// What a fresh profile needs for a browser nobody looks at: no first-run pages, no updates or
// reports, no pop-up blocker, and timers of a page not in front left alone.
const kPrefs = {
  'remote.active-protocols': 1,                       // WebDriver BiDi only
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'browser.aboutwelcome.enabled': false,
  'browser.tabs.warnOnClose': false,
  'browser.tabs.closeWindowWithLastTab': false,
  'browser.sessionstore.resume_from_crash': false,
  'browser.warnOnQuit': false,
  'app.update.disabledForTesting': true,
  'app.normandy.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'toolkit.startup.max_resumed_crashes': -1,
  'extensions.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'dom.disable_open_during_load': false,
  'dom.min_background_timeout_value': 0,
  'dom.timeout.enable_budget_timer_throttling': false,
  'full-screen-api.warning.timeout': 0,
  'media.autoplay.default': 1,                        // sound waits for a key, as for a visitor
};

function userJs() {
  return Object.entries(kPrefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('\n') + '\n';
}

// One WebSocket to the browser: commands by id, events to whoever listens.
class Connection {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();                   // id -> { resolve, reject, method, timer }
    this.listeners = new Set();                 // (method, params) => void
    socket.on('message', (data) => this.receive(JSON.parse(data.toString())));
    socket.on('close', () => {
      for (const w of this.waiting.values()) {
        clearTimeout(w.timer);
        w.reject(new Error(`the browser closed during ${w.method}`));
      }
      this.waiting.clear();
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`${method}: no answer in ${kCommandTimeoutMs / 1000} s`));
      }, kCommandTimeoutMs);
      this.waiting.set(id, { resolve, reject, method, timer });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  receive(message) {
    if (message.type === 'event') {
      for (const l of this.listeners) l(message.method, message.params);
      return;
    }
    const w = this.waiting.get(message.id);
    if (!w) return;
    this.waiting.delete(message.id);
    clearTimeout(w.timer);
    if (message.type === 'error') w.reject(new Error(`${w.method}: ${message.error}: ${message.message}`));
    else w.resolve(message.result);
  }
}

// The keys the tests press: the key's value as WebDriver names it (the browser finds its code).
const kKeys = {
  Enter: '\uE006',                                  // Return, on the main block (E007 is the keypad's)
  Escape: '\uE00C',
  ArrowUp: '\uE013',
  ArrowDown: '\uE015',
  ArrowLeft: '\uE012',
  ArrowRight: '\uE014',
  Alt: '\uE00A',
  Control: '\uE009',
  Shift: '\uE008',
  ' ': ' ',
  '+': '+',
  '-': '-',
};

function keyValue(key) {
  if (kKeys[key]) return kKeys[key];
  if (/^[0-9a-zA-Z]$/.test(key)) return key;
  throw new Error(`no such key in the tests' keyboard: '${key}'`);
}

class Keyboard {
  constructor(page) { this.page = page; }

  async send(actions) {
    await this.page.perform([{ type: 'key', id: 'keyboard', actions }]);
  }

  async down(key) { await this.send([{ type: 'keyDown', value: keyValue(key) }]); }
  async up(key) { await this.send([{ type: 'keyUp', value: keyValue(key) }]); }

  async press(key, { delay = 0 } = {}) {
    await this.down(key);
    if (delay) await sleep(delay);
    await this.up(key);
  }
}

// A finger on the screen: a pointer of type "touch", which the page sees as pointer and touch
// events. Where it is between calls is the browser's to remember.
class Touchscreen {
  constructor(page) { this.page = page; }

  async send(actions) {
    await this.page.perform([{ type: 'pointer', id: 'finger', parameters: { pointerType: 'touch' }, actions }]);
  }

  async touchStart(x, y) { await this.send([{ type: 'pointerMove', x: Math.round(x), y: Math.round(y) }, { type: 'pointerDown', button: 0 }]); }
  async touchMove(x, y) { await this.send([{ type: 'pointerMove', x: Math.round(x), y: Math.round(y), duration: 16 }]); }
  async touchEnd() { await this.send([{ type: 'pointerUp', button: 0 }]); }

  async tap(x, y) {
    await this.send([{ type: 'pointerMove', x: Math.round(x), y: Math.round(y) }, { type: 'pointerDown', button: 0 },
                     { type: 'pointerUp', button: 0 }]);
  }
}

// A function and its arguments, or an expression, as a function the page calls: what it returns
// comes back as JSON, which carries the tests' arrays and objects whole.
function declarationOf(fnOrSource, args) {
  const call = typeof fnOrSource === 'string' ? `(${fnOrSource})`
                                              : `(${fnOrSource.toString()})(${args.map((a) => JSON.stringify(a)).join(', ')})`;
  return `async () => { const v = await ${call}; return v === undefined ? undefined : JSON.stringify(v); }`;
}

class Page {
  constructor(browser, context) {
    this.browser = browser;
    this.context = context;
    this.keyboard = new Keyboard(this);
    this.touchscreen = new Touchscreen(this);
    this.handlers = { pageerror: [], console: [] };
    this.listener = (method, params) => this.event(method, params);
    browser.connection.listeners.add(this.listener);
  }

  send(method, params = {}) { return this.browser.connection.send(method, params); }

  perform(actions) { return this.send('input.performActions', { context: this.context, actions }); }

  event(method, params) {
    if (method !== 'log.entryAdded' || params.source?.context !== this.context) return;
    if (params.type === 'javascript' && params.level === 'error') {
      const err = new Error(params.text);
      if (params.stackTrace?.callFrames?.length) {
        const f = params.stackTrace.callFrames[0];
        err.stack = `${params.text}\n    at ${f.functionName || '?'} (${f.url}:${f.lineNumber + 1}:${f.columnNumber + 1})`;
      }
      for (const h of this.handlers.pageerror) h(err);
    } else if (params.type === 'console') {
      const text = params.text ?? (params.args || []).map((a) => String(a.value ?? '')).join(' ');
      for (const h of this.handlers.console) h({ type: () => params.method, text: () => text });
    }
  }

  on(event, handler) {
    if (!this.handlers[event]) throw new Error(`no page event '${event}' here`);
    this.handlers[event].push(handler);
  }

  async goto(url) {
    await this.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  async reload() {
    await this.send('browsingContext.reload', { context: this.context, wait: 'complete' });
  }

  // Runs in the page with a user's activation, as a key pressed would give it.
  async evaluate(fnOrSource, ...args) {
    const r = await this.send('script.callFunction', {
      functionDeclaration: declarationOf(fnOrSource, args), target: { context: this.context }, awaitPromise: true,
      resultOwnership: 'none', userActivation: true,
    });
    if (r.type === 'exception') {
      const d = r.exceptionDetails;
      throw new Error(`in the page: ${d.text}`);
    }
    return r.result.type === 'string' ? JSON.parse(r.result.value) : undefined;
  }

  async evaluateOnNewDocument(fnOrSource, ...args) {
    const body = typeof fnOrSource === 'string' ? `() => { ${fnOrSource}\n}`
                                                : `() => (${fnOrSource.toString()})(${args.map((a) => JSON.stringify(a)).join(', ')})`;
    await this.send('script.addPreloadScript', { functionDeclaration: body, contexts: [this.context] });
  }

  // Polls `fn` until it returns something true; throws after `timeout` ms.
  async waitForFunction(fn, { timeout = 30000, polling = 100 } = {}, ...args) {
    const until = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (Date.now() > until) throw new Error(`waiting for ${fn.toString().slice(0, 80)}: ${timeout} ms passed`);
      await sleep(polling);
    }
  }

  // Firefox has no phone of its own to be: the size, the pixel ratio and, for hasTouch, the touch
  // points the page sees where Firefox can set them (ESR 153 cannot). The page answers pointers of
  // any kind, so the taps reach it either way.
  async setViewport({ width, height, deviceScaleFactor = 1, hasTouch = false }) {
    await this.send('browsingContext.setViewport', {
      context: this.context, viewport: { width, height }, devicePixelRatio: deviceScaleFactor,
    });
    if (hasTouch !== this.hasTouch && this.browser.touchOverride !== false) {
      try {
        await this.send('emulation.setTouchOverride', { contexts: [this.context], maxTouchPoints: hasTouch ? 5 : null });
        this.hasTouch = hasTouch;
      } catch (err) {
        if (!/unknown command/.test(err.message)) throw err;
        this.browser.touchOverride = false;  // an older Firefox: touch as it comes
      }
    }
  }

  // A mouse click at the middle of the first element `selector` finds.
  async click(selector) {
    const at = await this.evaluate((s) => {
      const r = document.querySelector(s)?.getBoundingClientRect();
      return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
    }, selector);
    if (!at) throw new Error(`no element '${selector}' to click`);
    await this.perform([{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', x: Math.round(at.x), y: Math.round(at.y) }, { type: 'pointerDown', button: 0 },
                { type: 'pointerUp', button: 0 }],
    }]);
  }

  async bringToFront() { await this.send('browsingContext.activate', { context: this.context }); }

  async screenshot({ path: file } = {}) {
    const r = await this.send('browsingContext.captureScreenshot', { context: this.context });
    const png = Buffer.from(r.data, 'base64');
    if (file) writeFileSync(file, png);
    return png;
  }

  async close() {
    this.browser.connection.listeners.delete(this.listener);
    await this.send('browsingContext.close', { context: this.context }).catch(() => {});
  }
}

class Browser {
  constructor(child, connection, profile) {
    this.child = child;
    this.connection = connection;
    this.profile = profile;
  }

  process() { return this.child; }

  async newPage() {
    const { context } = await this.connection.send('browsingContext.create', { type: 'tab' });
    return new Page(this, context);
  }

  async close() {
    await this.connection.send('browser.close').catch(() => {});
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    if (this.child.exitCode === null) await Promise.race([exited, sleep(5000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// Starts Firefox headless with a profile of its own and opens a BiDi session with it.
export async function launch({ executablePath, env = process.env, args = [] }) {
  const WebSocket = loadWebSocket();
  const profile = mkdtempSync(path.join(os.tmpdir(), 'quillmar-firefox-'));
  writeFileSync(path.join(profile, 'user.js'), userJs());
  const child = spawn(executablePath, ['--headless', '--remote-debugging-port=0', '--no-remote', '-profile', profile,
                                       ...args, 'about:blank'],
                      { env: { ...env, MOZ_CRASHREPORTER_DISABLE: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  const endpoint = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`Firefox did not start in 30 s: ${seen.slice(-500)}`)), 30000);
    const read = (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/WebDriver BiDi listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        child.stderr.off('data', read);
        resolve(m[1]);
      }
    };
    child.stderr.on('data', read);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`Firefox did not start: ${err.message}`));
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Firefox ended (status ${code}) before it listened: ${seen.slice(-500)}`));
    });
  }).catch((err) => {
    child.kill('SIGKILL');
    rmSync(profile, { recursive: true, force: true });
    throw err;
  });
  child.stderr.resume();
  const socket = new WebSocket(`${endpoint.replace(/\/$/, '')}/session`, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const connection = new Connection(socket);
  const browser = new Browser(child, connection, profile);
  try {
    await connection.send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
    await connection.send('session.subscribe', { events: ['log.entryAdded'] });
  } catch (err) {
    await browser.close();
    throw err;
  }
  return browser;
}
