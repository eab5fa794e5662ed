// What the page's tests and measurements share: Debian's Chromium driven through its DevTools
// protocol (cdp.mjs), Debian's Firefox ESR driven through WebDriver BiDi (bidi.mjs) with a sound
// server of its own, both over Debian's node-ws, the page served on 127.0.0.1, the simulated PC
// run beside it, and PNG files read and written without anything more.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { inflateSync, deflateSync } from 'node:zlib';

import { launch as launchFirefox } from './bidi.mjs';
import { launch } from './cdp.mjs';
import { startServer } from '../serve.mjs';

export const kChromium = process.env.QUILLMAR_CHROMIUM || '/usr/bin/chromium';
export const kFirefox = process.env.QUILLMAR_FIREFOX || '/usr/bin/firefox-esr';

// --- the command line: --site DIR --disk DIR [--out DIR] -------------------------------------
export function options(argv, needed) {
  const o = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument '${argv[i]}'`);
    o[argv[i].slice(2)] = path.resolve(argv[i + 1]);
  }
  for (const n of needed) if (!o[n]) throw new Error(`--${n} DIR is missing`);
  return o;
}

// A PulseAudio server of its own with a null sink as the default output, for a headless browser
// that plays nothing without one (Firefox keeps its AudioContext suspended then). The browser
// finds it through XDG_RUNTIME_DIR; stop() ends it.
async function startSoundServer() {
  const home = mkdtempSync(path.join(tmpdir(), 'quillmar-pulse-'));
  const runtime = path.join(home, 'run');
  execFileSync('mkdir', ['-m', '700', runtime]);
  chmodSync(home, 0o700);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
  delete env.PULSE_SERVER;
  const daemon = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '-n',
                                      '--load=module-native-protocol-unix', '--load=module-null-sink sink_name=quillmar',
                                      `--log-target=file:${path.join(home, 'pulse.log')}`], { env, stdio: 'ignore' });
  const stop = async () => {
    if (daemon.exitCode === null) {
      daemon.kill('SIGTERM');
      await Promise.race([new Promise((r) => daemon.once('exit', r)), sleep(3000)]);
    }
    rmSync(home, { recursive: true, force: true });
  };
  for (let i = 0; i < 50; ++i) {
    try {
      execFileSync('pactl', ['set-default-sink', 'quillmar'], { env, stdio: 'ignore' });
      return { env, stop };
    } catch {
      if (daemon.exitCode !== null) break;
      await sleep(100);
    }
  }
  await stop();
  throw new Error('the sound server for Firefox did not start (pulseaudio, pulseaudio-utils: scripts/setup-web.sh)');
}

// The browser (`engine`: 'chromium' or 'firefox') and the server, ready for pages; close() ends
// both. A missing browser or WebSocket is an error, never a reason to skip.
export async function openBrowser(o, engine = 'chromium') {
  for (const f of ['index.html', 'quillmar.js', 'quillmar.wasm', 'quillmar.dat']) {
    if (!existsSync(path.join(o.site, f))) throw new Error(`${path.join(o.site, f)} is missing (make web builds the page)`);
  }
  if (engine === 'firefox') return openFirefox(o);
  if (!existsSync(kChromium)) throw new Error(`${kChromium} is missing (scripts/setup-web.sh installs Debian's chromium)`);
  const server = await startServer(o.site);
  const args = ['--autoplay-policy=user-gesture-required', '--disable-background-timer-throttling',
                '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses root
  const browser = await launch({ executablePath: kChromium, args });
  return {
    engine: 'chromium', browser, address: server.address, server,
    async close() {
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}

async function openFirefox(o) {
  if (!existsSync(kFirefox)) throw new Error(`${kFirefox} is missing (scripts/setup-web.sh installs Debian's firefox-esr)`);
  const sound = await startSoundServer();
  const server = await startServer(o.site);
  let browser;
  try {
    browser = await launchFirefox({ executablePath: kFirefox, env: sound.env });
  } catch (err) {
    await server.close();
    await sound.stop();
    throw new Error(`Firefox did not start: ${err.message}`);
  }
  return {
    engine: 'firefox', browser, address: server.address, server,
    async close() {
      await browser.close().catch(() => {});
      await server.close();
      await sound.stop();
    },
  };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- the simulated PC -----------------------------------------------------------------------------
// Runs quillmar-sim in the disk folder; its exit status 3 (--until ended the run) is the normal way
// out. Returns the console's bytes.
export function runSim(diskDir, args) {
  try {
    return execFileSync('./quillmar-sim', args, { cwd: diskDir, maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (err) {
    if (err.status === 3) return err.stdout;
    throw new Error(`quillmar-sim ${args.join(' ')} failed (status ${err.status}): ${err.stderr}`);
  }
}

export function readLog(file) {
  return readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

// The retraces the tests compare, found from the program's own events as the screenshots are:
// the first zoom's first frame (the retrace after the switch to mode 13h) and the menu once the
// buttons have flown in (the title slides in over 28 flips, the fly-in shows 295 more).
export class Milestones {
  constructor() {
    this.zoom = null;       // the first zoom's first frame
    this.built = null;      // the menu is complete from this retrace on
    this.builtMs = null;
    this.planar = false;
    this.slide = null;
    this.flips = 0;
    this.keys = [];         // { byte, retrace }
    this.loads = [];        // { file, ok, retrace }
  }
  add(e) {
    if (e.event === 'mode' && e.mode === '13h' && this.zoom === null) this.zoom = e.retrace + 1;
    if (e.event === 'mode' && e.mode === 'unchained') this.planar = true;
    if (this.planar && this.slide === null && e.event === 'volume') this.slide = e.retrace;
    if (this.slide !== null && this.built === null && e.event === 'start_address' && e.retrace >= this.slide) {
      if (++this.flips === 323) {
        this.built = e.retrace + 1;
        this.builtMs = e.t;
      }
    }
    if (e.event === 'key') this.keys.push({ byte: e.byte, retrace: e.retrace });
    if (e.event === 'module_load') this.loads.push({ file: e.file, ok: e.ok, retrace: e.retrace });
  }
}

// --- PNG: 8-bit RGB or RGBA, not interlaced (what the simulated PC writes and the tests write) ---
export function readPng(file) {
  const data = readFileSync(file);
  let pos = 8, width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const type = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || (body[9] !== 2 && body[9] !== 6) || body[12] !== 0) throw new Error(`${file}: not an 8-bit RGB PNG`);
      channels = body[9] === 2 ? 3 : 4;
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = v & 0xFF;
    }
  }
  return { width, height, channels, pixels: out };
}

const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xFFFFFFFF;
  for (const b of buffer) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}
function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}
export function writePngRgba(file, width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(raw, y * (width * 4 + 1) + 1);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
                                     chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

// Pixels of an RGBA picture from the page that differ from an RGB or RGBA PNG.
export function differingPixels(rgba, png) {
  let differ = 0;
  const n = png.width * png.height;
  if (rgba.length !== n * 4) return n;
  for (let i = 0; i < n; ++i) {
    const p = i * png.channels;
    if (rgba[i * 4] !== png.pixels[p] || rgba[i * 4 + 1] !== png.pixels[p + 1] || rgba[i * 4 + 2] !== png.pixels[p + 2]) ++differ;
  }
  return differ;
}

// The hooks the page's host reports to: its event log (as the simulated PC's --log), the
// milestones found from it, and copies of the pictures of chosen retraces. Installed before the
// page's own script runs.
export function pageHooks() {
  window.quillmarTest = {
    lines: [],
    want: new Map(),     // retrace -> what it is (a picture is wanted)
    pictures: {},        // what -> { retrace, base64 }
    keyTimes: [],        // { type, code, t } of the keys the page got
    clicks: 0,           // clicks on the page
    onLog(line) {
      this.lines.push(line);
      if (this.onEvent) this.onEvent(JSON.parse(line));
    },
    onPicture(retrace, rgba) {
      for (const [r, what] of this.want) {
        if (retrace < r) continue;
        this.want.delete(r);
        let s = '';
        for (let i = 0; i < rgba.length; i += 0x8000) s += String.fromCharCode.apply(null, rgba.subarray(i, i + 0x8000));
        this.pictures[what] = { retrace, wanted: r, base64: btoa(s) };
      }
    },
  };
  document.addEventListener('click', () => ++window.quillmarTest.clicks, true);
  for (const type of ['keydown', 'keyup']) {
    document.addEventListener(type, (e) => window.quillmarTest.keyTimes.push({ type, code: e.code, t: e.timeStamp }), true);
  }
}
