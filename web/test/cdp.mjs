// Debian's Chromium driven through its DevTools protocol over a WebSocket (Debian's node-ws):
// the few things the page's tests and measurements ask of a browser, nothing fetched from npm.
//
//   const browser = await launch({ executablePath, args });
//   const page = await browser.newPage();
//   await page.goto(url); await page.evaluate(fn, ...args); await page.keyboard.press('Enter');
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export function loadWebSocket() {
  const require = createRequire(import.meta.url);
  for (const where of ['ws', '/usr/share/nodejs/ws', '/usr/lib/nodejs/ws']) {  // Debian's places
    try {
      return require(where);
    } catch {
      // not there: the next place
    }
  }
  throw new Error("Debian's node-ws is not installed (scripts/setup-web.sh installs it)");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One WebSocket to the browser; commands to a page go with its session id.
class Connection {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();                   // id -> { resolve, reject, method }
    this.listeners = new Map();                 // sessionId -> (method, params) => void
    socket.on('message', (data) => this.receive(JSON.parse(data.toString())));
    socket.on('close', () => {
      for (const w of this.waiting.values()) w.reject(new Error(`the browser closed during ${w.method}`));
      this.waiting.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify(message));
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const w = this.waiting.get(message.id);
      if (!w) return;
      this.waiting.delete(message.id);
      if (message.error) w.reject(new Error(`${w.method}: ${message.error.message}`));
      else w.resolve(message.result);
      return;
    }
    const listener = this.listeners.get(message.sessionId);
    if (listener) listener(message.method, message.params);
  }
}

// The keys the tests press, as a US keyboard reports them.
const kKeys = {
  Enter: { code: 'Enter', keyCode: 13, text: '\r' },
  Escape: { code: 'Escape', keyCode: 27 },
  ArrowUp: { code: 'ArrowUp', keyCode: 38 },
  ArrowDown: { code: 'ArrowDown', keyCode: 40 },
  ArrowLeft: { code: 'ArrowLeft', keyCode: 37 },
  ArrowRight: { code: 'ArrowRight', keyCode: 39 },
  Alt: { code: 'AltLeft', keyCode: 18, location: 1, modifier: 1 },
  Control: { code: 'ControlLeft', keyCode: 17, location: 1, modifier: 2 },
  Shift: { code: 'ShiftLeft', keyCode: 16, location: 1, modifier: 8 },
  ' ': { code: 'Space', keyCode: 32, text: ' ' },
  '+': { code: 'Equal', keyCode: 187, text: '+' },
  '-': { code: 'Minus', keyCode: 189, text: '-' },
};

function describeKey(key) {
  if (kKeys[key]) return { key, ...kKeys[key] };
  if (/^[0-9]$/.test(key)) return { key, code: `Digit${key}`, keyCode: key.charCodeAt(0), text: key };
  if (/^[a-z]$/.test(key)) return { key, code: `Key${key.toUpperCase()}`, keyCode: key.toUpperCase().charCodeAt(0), text: key };
  if (/^[A-Z]$/.test(key)) return { key, code: `Key${key}`, keyCode: key.charCodeAt(0), text: key };
  throw new Error(`no such key in the tests' keyboard: '${key}'`);
}

class Keyboard {
  constructor(page) {
    this.page = page;
    this.modifiers = 0;
  }

  async down(key) {
    const k = describeKey(key);
    if (k.modifier) this.modifiers |= k.modifier;
    const text = this.modifiers & ~8 ? undefined : k.text;  // no text with Alt or Ctrl held
    await this.page.send('Input.dispatchKeyEvent', {
      type: text ? 'keyDown' : 'rawKeyDown', key: k.key, code: k.code, windowsVirtualKeyCode: k.keyCode,
      nativeVirtualKeyCode: k.keyCode, location: k.location || 0, modifiers: this.modifiers, text, unmodifiedText: text,
    });
  }

  async up(key) {
    const k = describeKey(key);
    if (k.modifier) this.modifiers &= ~k.modifier;
    await this.page.send('Input.dispatchKeyEvent', {
      type: 'keyUp', key: k.key, code: k.code, windowsVirtualKeyCode: k.keyCode, nativeVirtualKeyCode: k.keyCode,
      location: k.location || 0, modifiers: this.modifiers,
    });
  }

  async press(key, { delay = 0 } = {}) {
    await this.down(key);
    if (delay) await sleep(delay);
    await this.up(key);
  }
}

// A function and its arguments as an expression the page evaluates (the arguments as JSON).
function expressionOf(fnOrSource, args) {
  if (typeof fnOrSource === 'string') return fnOrSource;
  return `(${fnOrSource.toString()})(${args.map((a) => JSON.stringify(a)).join(', ')})`;
}

// A finger on the screen (the page's viewport emulates touch, setViewport's hasTouch).
class Touchscreen {
  constructor(page) { this.page = page; }

  async touchStart(x, y) { await this.page.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] }); }
  async touchMove(x, y) { await this.page.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] }); }
  async touchEnd() { await this.page.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] }); }

  async tap(x, y) {
    await this.touchStart(x, y);
    await this.touchEnd();
  }
}

class Page {
  constructor(connection, targetId, sessionId) {
    this.connection = connection;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.keyboard = new Keyboard(this);
    this.touchscreen = new Touchscreen(this);
    this.handlers = { pageerror: [], console: [] };
    this.loadWaiters = [];
    connection.listeners.set(sessionId, (method, params) => this.event(method, params));
  }

  send(method, params = {}) { return this.connection.send(method, params, this.sessionId); }

  event(method, params) {
    if (method === 'Page.loadEventFired') {
      for (const resolve of this.loadWaiters.splice(0)) resolve();
    } else if (method === 'Runtime.exceptionThrown') {
      const d = params.exceptionDetails;
      const err = new Error(d.exception?.description || d.text);
      for (const h of this.handlers.pageerror) h(err);
    } else if (method === 'Runtime.consoleAPICalled') {
      const text = params.args.map((a) => (a.value !== undefined ? String(a.value) : a.description || '')).join(' ');
      for (const h of this.handlers.console) h({ type: () => params.type, text: () => text });
    }
  }

  on(event, handler) {
    if (!this.handlers[event]) throw new Error(`no page event '${event}' here`);
    this.handlers[event].push(handler);
  }

  async goto(url) {
    const loaded = new Promise((resolve) => this.loadWaiters.push(resolve));
    const r = await this.send('Page.navigate', { url });
    if (r.errorText) throw new Error(`loading ${url}: ${r.errorText}`);
    await loaded;
  }

  async evaluate(fnOrSource, ...args) {
    const r = await this.send('Runtime.evaluate', {
      expression: expressionOf(fnOrSource, args), awaitPromise: true, returnByValue: true, userGesture: true,
    });
    if (r.exceptionDetails) {
      throw new Error(`in the page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    }
    return r.result.value;
  }

  async evaluateOnNewDocument(fnOrSource, ...args) {
    await this.send('Page.addScriptToEvaluateOnNewDocument', { source: expressionOf(fnOrSource, args) });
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

  async setViewport({ width, height, isMobile = false, hasTouch = false }) {
    await this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: isMobile });
    await this.send('Emulation.setTouchEmulationEnabled', { enabled: hasTouch, maxTouchPoints: hasTouch ? 5 : 1 });
  }

  // A mouse click at the middle of the first element `selector` finds.
  async click(selector) {
    const at = await this.evaluate((s) => {
      const r = document.querySelector(s)?.getBoundingClientRect();
      return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
    }, selector);
    if (!at) throw new Error(`no element '${selector}' to click`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
    }
  }

  async bringToFront() { await this.send('Page.bringToFront'); }

  async reload() {
    const loaded = new Promise((resolve) => this.loadWaiters.push(resolve));
    await this.send('Page.reload', { ignoreCache: false });
    await loaded;
  }

  async screenshot({ path: file }) {
    const r = await this.send('Page.captureScreenshot', { format: 'png' });
    const png = Buffer.from(r.data, 'base64');
    if (file) writeFileSync(file, png);
    return png;
  }

  // The protocol itself, for what the tests measure (Performance.getMetrics).
  async createCDPSession() {
    return { send: (method, params) => this.send(method, params) };
  }

  async close() {
    this.connection.listeners.delete(this.sessionId);
    await this.connection.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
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
    const { targetId } = await this.connection.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.connection.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this.connection, targetId, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  async close() {
    await this.connection.send('Browser.close').catch(() => {});
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    await Promise.race([exited, sleep(5000)]);
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// Starts Chromium headless with a profile of its own and connects to it.
export async function launch({ executablePath, args = [] }) {
  const WebSocket = loadWebSocket();
  const profile = mkdtempSync(path.join(os.tmpdir(), 'quillmar-chromium-'));
  const child = spawn(executablePath, [
    '--headless=new', '--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
    '--no-default-browser-check', '--disable-gpu', '--mute-audio', ...args, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  const endpoint = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`Chromium did not start in 30 s: ${seen.slice(-500)}`)), 30000);
    child.stderr.on('data', (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Chromium ended (status ${code}) before it listened: ${seen.slice(-500)}`));
    });
  });
  child.stderr.resume();
  const socket = new WebSocket(endpoint, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  return new Browser(child, new Connection(socket), profile);
}
