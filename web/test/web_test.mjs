// The disk's web page in headless Chromium and in headless Firefox ESR (with a sound server of
// its own), against the simulated PC:
//   node web/test/web_test.mjs --site build-web/site --disk build/disk [--out DIR]
//   (QUILLMAR_WEB_ENGINES=chromium or firefox for one engine only)
// In each engine:
// 1. Device 2: the device menu's text, and its text screen pixel for pixel as the simulated PC
//    draws it, the cursor on and off; the intro's first zoom frame and the finished menu, pixel
//    for pixel as the simulated PC shows the same retraces; Down moving the highlight (the same
//    picture two retraces after the key as on the simulated PC) and Enter starting the first
//    song; the worklet playing sound that is not silence, with no underrun; "C" opening the
//    credits; Esc held for less than 20 ms seen through port 60h, then the closing text, byte
//    for byte the simulated PC's.
// 2. Device 1: the card that plays by itself sounds in the page too; Alt+Enter is full screen,
//    4:3 with bars; Esc there leaves full screen and the disk plays on; the next Esc ends it.
// 3. The intro's module missing on the server: the page names the file and what the server said,
//    and the program stops in order with its own message.
// 4. A phone (390 x 844, touch): the bar fits, upright and sideways; taps alone choose the card,
//    play a song whose module came after two answers of 500, skip one that never comes (named
//    on the page, the disk playing on) and end the disk.
// 5. Offline: after a first visit, the server stopped, the page reloaded plays to the menu.
// 6. An audio context held suspended: the message and the button; Esc; the button.
// 7. The device menu's keys by position: AZERTY's digits, the keypad without Num Lock.
// 8. A page isolated across origins (the server's headers): the program in its worker, the disk
//    to the menu with music, keys reaching it, Esc ending it in order; 2, 4 and 6 again there.
//    The first visits of 1, 2, 4 and 6 are not isolated and run the program on the page's
//    thread; the offline reload of 5 is isolated by the service worker and runs it in the worker.
// Anything that keeps a check from running (no browser, no driver, no page) fails it.
// Pictures that differ are written to --out (default: beside the site) for a look.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer } from '../serve.mjs';
import { Milestones, differingPixels, openBrowser, options, pageHooks, readLog, readPng, runSim, sleep,
         writePngRgba } from './support.mjs';

const kTimeLimitMs = 480000;
const kMenuPictureDelay = 20;  // retraces after the menu is complete: it stands still from then on
const kMenuTextLit = 16, kMenuTextDark = 24;  // retraces before the device key: the cursor on, off

let failures = 0;
let passes = 0;

// The checks of one browser engine: each line names it.
function tester(engine) {
  const t = {
    engine,
    check(name, ok, detail = '') {
      console.log(`${ok ? 'ok' : 'not ok'} - ${engine}: ${name}${detail ? ': ' + detail : ''}`);
      if (!ok) ++failures;
      else ++passes;
      return ok;
    },
    async waitFor(page, what, fn, timeoutMs, ...args) {
      try {
        await page.waitForFunction(fn, { timeout: timeoutMs, polling: 50 }, ...args);
        return true;
      } catch {
        t.check(what, false, `not within ${timeoutMs / 1000} s`);
        return false;
      }
    },
  };
  return t;
}

// The same checks for the program in its worker (a page isolated across origins): each name says so.
function inWorker(t) {
  const w = Object.create(t);
  w.thread = 'worker';
  w.check = (name, ok, detail) => t.check(`in the worker: ${name}`, ok, detail);
  w.waitFor = (page, what, ...rest) => t.waitFor(page, `in the worker: ${what}`, ...rest);
  return w;
}
// The page runs the program where the checks expect it: in its worker or on the page's thread.
async function checkThread(t, page, what) {
  const where = await page.evaluate(() => ({ isolated: window.crossOriginIsolated, thread: window.quillmar.thread() }));
  return t.check(`${what}: the program on the ${t.thread === 'worker' ? 'worker\'s' : 'page\'s'} thread`,
                 where.thread === (t.thread || 'page') && where.isolated === (t.thread === 'worker'), JSON.stringify(where));
}

const bytesOf = (text) => Array.from(Buffer.from(text, 'latin1'));

// The simulated PC's pictures for the same story: device 2, the intro, Down a second after the
// menu is complete, Enter a second later, then Esc.
function simulatedRun(disk, work) {
  runSim(disk, ['--keys', '0.5:2', '--until', '40', '--log', path.join(work, 'intro.log')]);
  const intro = new Milestones();
  readLog(path.join(work, 'intro.log')).forEach((e) => intro.add(e));
  if (intro.zoom === null || intro.built === null) throw new Error('the simulated run has no zoom or no finished menu');
  const at = (s) => (intro.builtMs / 1000 + s).toFixed(3);
  const keys = `0.5:2,${at(1)}:down,${at(2)}:enter,${at(4)}:esc`;
  const menu = intro.built + kMenuPictureDelay;
  // the highlight: the retraces after Down are not known yet, so all of a second's worth
  const downFrom = intro.built + 60, downTo = intro.built + 140;
  // the device menu on the text screen, the cursor drawn (retrace 16) and not (24)
  const frames = `${kMenuTextLit},${kMenuTextDark},${intro.zoom},${menu},${downFrom}-${downTo}`;
  const shots = path.join(work, 'frames');
  const console = runSim(disk, ['--keys', keys, '--until', at(12), '--log', path.join(work, 'keys.log'),
                                '--frames', frames, '--out', shots]);
  const run = new Milestones();
  readLog(path.join(work, 'keys.log')).forEach((e) => run.add(e));
  const down = run.keys.find((k) => k.byte === 80 && k.retrace >= intro.built);
  if (!down || down.retrace + 2 > downTo) throw new Error('the simulated run read Down outside the frames taken');
  const png = (r) => path.join(shots, `frame-${String(r).padStart(6, '0')}.png`);
  return {
    console: Array.from(console),
    textLit: readPng(png(kMenuTextLit)),
    textDark: readPng(png(kMenuTextDark)),
    zoom: readPng(png(intro.zoom)),
    menu: readPng(png(menu)),
    highlight: readPng(png(down.retrace + 2)),
  };
}

function comparePicture(t, name, taken, expected, out) {
  if (!t.check(`${name}: the page took its picture`, !!taken)) return;
  const rgba = Buffer.from(taken.base64, 'base64');
  const differ = differingPixels(rgba, expected);
  const late = taken.retrace !== taken.wanted ? ` (the page showed retrace ${taken.retrace} for ${taken.wanted})` : '';
  if (!t.check(`${name}: pixel for pixel the simulated PC's`, differ === 0, differ ? `${differ} pixels differ${late}` : '')) {
    mkdirSync(out, { recursive: true });
    const file = path.join(out, name.replace(/[^a-z0-9]+/gi, '-') + '.png');
    writePngRgba(file, expected.width, expected.height, rgba);
    console.log(`#   the page's picture: ${file}`);
  }
}

async function newPage(t, browser, address, { viewport = { width: 800, height: 640 }, before = [] } = {}) {
  const page = await browser.newPage();
  page.on('pageerror', (err) => t.check('the page runs without an error', false, err.message));
  await page.evaluateOnNewDocument(`window.Milestones = ${Milestones.toString()};`);
  await page.evaluateOnNewDocument(pageHooks);
  for (const script of before) await page.evaluateOnNewDocument(script);
  await page.setViewport(viewport);
  await page.goto(address);
  return page;
}

async function deviceTwo(t, browser, address, sim, out) {
  const page = await newPage(t, browser, address);
  await page.evaluate((delay) => {
    const t = window.quillmarTest;
    const m = new window.Milestones();
    let menuWanted = false, downWanted = false;
    t.milestones = m;
    t.onEvent = (e) => {
      m.add(e);
      if (e.event === 'mode' && e.mode === '13h' && m.zoom === e.retrace + 1) t.want.set(m.zoom, 'zoom');
      if (m.built !== null && !menuWanted) {
        menuWanted = true;
        t.want.set(m.built + delay, 'menu');
      }
      if (e.event === 'key' && e.byte === 80 && m.built !== null && !downWanted) {
        downWanted = true;
        t.want.set(e.retrace + 2, 'highlight');
      }
    };
  }, kMenuPictureDelay);

  if (!(await t.waitFor(page, 'the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
  const where = await page.evaluate(() => ({ isolated: window.crossOriginIsolated, thread: window.quillmar.thread() }));
  t.check('a first visit is not isolated: the program on the page\'s thread', !where.isolated && where.thread === 'page', JSON.stringify(where));
  const menuBytes = bytesOf('\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n');
  const shown = await page.evaluate(() => window.quillmar.consoleBytes());
  const same = JSON.stringify(shown) === JSON.stringify(menuBytes);
  t.check('the device menu text', same, same ? '' : JSON.stringify(Buffer.from(shown).toString('latin1')));
  if (!(await t.waitFor(page, 'the text screen shows it', () => window.quillmar.screenText().includes('2: Sound Blaster'), 5000))) return;
  // The text screen's canvas as the simulated PC's video shows the same screen, with the cursor
  // and without: a blink apart, each pixel for pixel.
  const first = await page.evaluate(() => window.quillmar.textPicture());
  if (await t.waitFor(page, 'the cursor blinks', (was) => window.quillmar.textCursorLit() !== was, 2000, first.cursorLit)) {
    const second = await page.evaluate(() => window.quillmar.textPicture());
    for (const shot of [first, second]) {
      const phase = shot.cursorLit ? 'with the cursor' : 'without the cursor';
      comparePicture(t, `the device menu's text screen ${phase}`, shot, shot.cursorLit ? sim.textLit : sim.textDark, out);
    }
  }

  await page.keyboard.press('2');
  if (!(await t.waitFor(page, 'the menu is complete', () => window.quillmarTest.pictures.menu, 60000))) return;
  const pictures = await page.evaluate(() => window.quillmarTest.pictures);
  comparePicture(t, 'the first zoom frame', pictures.zoom, sim.zoom, out);
  comparePicture(t, 'the finished menu', pictures.menu, sim.menu, out);

  await page.keyboard.press('ArrowDown');
  if (await t.waitFor(page, 'the page takes the picture after Down', () => window.quillmarTest.pictures.highlight, 5000)) {
    comparePicture(t, 'Down highlights the first song', (await page.evaluate(() => window.quillmarTest.pictures.highlight)),
                   sim.highlight, out);
  }
  await page.keyboard.press('Enter');
  await t.waitFor(page, 'Enter loads the first song', () => window.quillmarTest.milestones.loads.some((l) => l.file === 'youreyes.xm'), 10000);
  const loads = await page.evaluate(() => window.quillmarTest.milestones.loads);
  t.check('the song loaded is youreyes.xm', loads.some((l) => l.file === 'youreyes.xm' && l.ok), JSON.stringify(loads));
  const before = await page.evaluate(() => window.quillmar.sound());
  await sleep(2000);
  const sound = await page.evaluate(() => window.quillmar.sound());
  const played = sound.played - before.played;
  t.check('sound flows while the song plays (2 s)', played > 44100 * 1.5, `${played} frames played`);
  t.check('and it is not silence', sound.loud - before.loud > 44100 && sound.peak > 1000, `loud frames ${sound.loud - before.loud}, peak ${sound.peak}`);
  t.check('the worklet never ran dry', sound.underruns === 0, `${sound.underruns} underruns`);

  // "C" (Shift held) opens the credits as "c" does.
  await page.keyboard.down('Shift');
  await page.keyboard.press('C');
  await page.keyboard.up('Shift');
  t.check('"C" opens the credits', await t.waitFor(page, 'the credits open', () => (window.Module._qweb_menu_state() >> 8) & 1, 5000));
  await sleep(300);

  // Esc pressed for 30 ms, read through port 60h by the menu, which looks at it every 10 ms: the
  // key's down and up reach the port at the times of their events.
  await page.evaluate(() => { window.quillmarTest.keyTimes.length = 0; });
  await page.keyboard.down('Escape');
  await sleep(30);
  await page.keyboard.up('Escape');
  const times = await page.evaluate(() => window.quillmarTest.keyTimes.filter((k) => k.code === 'Escape'));
  const held = times.length === 2 ? times[1].t - times[0].t : NaN;
  t.check('Esc was held 20 to 60 ms', held >= 20 && held < 60, `${held.toFixed(1)} ms`);
  if (await t.waitFor(page, 'Esc ends the disk', () => window.quillmar.ended() !== null, 15000)) {
    t.check('the program ends in order', (await page.evaluate(() => window.quillmar.ended())) === 0);
    const all = await page.evaluate(() => window.quillmar.consoleBytes());
    t.check('the console: menu, greeting and closing text as on the simulated PC', JSON.stringify(all) === JSON.stringify(sim.console),
          `${all.length} bytes against ${sim.console.length}`);
    t.check('the text screen is back', !(await page.evaluate(() => window.quillmar.graphics())));
    t.check('the closing text is on it', (await page.evaluate(() => window.quillmar.screenText())).includes('Zelkhamora'));
  }
  await page.close();
}

async function deviceOne(t, browser, address) {
  const page = await newPage(t, browser, address);
  if (!(await t.waitFor(page, 'device 1: the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
  await checkThread(t, page, 'device 1');
  await page.keyboard.press('1');
  // From the first sound on: a browser's audio output may take a moment to start.
  await t.waitFor(page, 'device 1: the sound starts', () => window.quillmar.sound().played > 0, 5000);
  const first = await page.evaluate(() => window.quillmar.sound());
  await sleep(3000);
  const sound = await page.evaluate(() => window.quillmar.sound());
  t.check('device 1: the card plays by itself (3 s)', sound.played - first.played > 44100 * 2.5, `${sound.played - first.played} frames played`);
  t.check('device 1: not silence', sound.loud > 44100 && sound.peak > 1000, `loud frames ${sound.loud}, peak ${sound.peak}`);
  t.check('device 1: the worklet never ran dry', sound.underruns === 0, `${sound.underruns} underruns`);
  const text = Buffer.from(await page.evaluate(() => window.quillmar.consoleBytes())).toString('latin1');
  t.check('device 1: its greeting', text.includes('Gravis Ultra Sound Initialized'));
  await page.bringToFront();  // the whole screen is for the page in front
  await page.keyboard.down('Alt');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Alt');
  if (!t.check('Alt+Enter puts the screen on the whole screen',
               await t.waitFor(page, 'full screen', () => document.fullscreenElement === document.getElementById('stage'), 3000))) {
    await page.close();
    return;
  }
  await sleep(300);
  const box = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    const c = document.getElementById('text-screen').getBoundingClientRect();
    return { w: r.width, h: r.height, left: r.left, top: r.top, cw: c.width, ch: c.height, W: window.innerWidth, H: window.innerHeight };
  });
  const fits = Math.abs(box.w / box.h - 4 / 3) < 0.01 && (Math.abs(box.w - box.W) < 2 || Math.abs(box.h - box.H) < 2) &&
               box.w <= box.W + 1 && box.h <= box.H + 1 && Math.abs(box.left - (box.W - box.w) / 2) < 2 &&
               Math.abs(box.top - (box.H - box.h) / 2) < 2 && Math.abs(box.cw - box.w) < 2;
  t.check('full screen keeps 4:3, centred, with bars', fits, JSON.stringify(box));

  // Esc leaves the whole screen and the disk plays on; the next Esc is the program's.
  const before = await page.evaluate(() => ({ sound: window.quillmar.sound() }));
  await page.keyboard.press('Escape');
  t.check('Esc in full screen leaves it', await t.waitFor(page, 'full screen left', () => !document.fullscreenElement, 3000));
  await sleep(1500);
  const after = await page.evaluate(() => ({ sound: window.quillmar.sound(), ended: window.quillmar.ended() }));
  t.check('and the disk plays on', after.ended === null && after.sound.played - before.sound.played > 44100,
          `ended ${after.ended}, ${after.sound.played - before.sound.played} frames played in 1.5 s`);
  // Held down: the intro looks at port 60h only between its scenes.
  await page.keyboard.down('Escape');
  t.check('the next Esc ends the disk', await t.waitFor(page, 'Esc after full screen', () => window.quillmar.ended() === 0, 40000));
  await page.keyboard.up('Escape');
  await page.close();
}

async function moduleMissing(t, browser, site, work) {
  const partial = path.join(work, 'partial-site');
  mkdirSync(partial, { recursive: true });
  for (const f of readdirSync(site)) if (f !== 'quillmar.xm') symlinkSync(path.join(site, f), path.join(partial, f));
  const server = await startServer(partial, 0, { alsoFrom: [site] });
  try {
    const page = await newPage(t, browser, server.address);
    if (!(await t.waitFor(page, 'missing module: the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
    await page.keyboard.press('2');
    if (!(await t.waitFor(page, 'missing module: the program stops', () => window.quillmar.ended() !== null, 10000))) return;
    const error = await page.evaluate(() => window.quillmar.error());
    t.check('missing module: the page names it and the server\'s answer', /quillmar\.xm: HTTP 404/.test(error), error);
    const text = Buffer.from(await page.evaluate(() => window.quillmar.consoleBytes())).toString('latin1');
    t.check('missing module: the program says it could not load it', text.includes('quillmar.xm: could not load the module'), JSON.stringify(text.slice(-120)));
    t.check('missing module: with a failure status', (await page.evaluate(() => window.quillmar.ended())) === 1);
    await page.close();
  } finally {
    await server.close();
  }
}


const deviceMenuShown = () => window.quillmar && window.quillmar.times().deviceMenu !== null;
const played = (page) => page.evaluate(() => window.quillmar.sound().played);
function watchMilestones() {
  const t = window.quillmarTest;
  t.milestones = new window.Milestones();
  t.onEvent = (e) => t.milestones.add(e);
}

// A server in front of the site that answers some files badly: `bad(name, n)` gives the status
// for the n-th request of a file (1 on), or 0 to pass it on. It counts the requests.
async function flakyServer(site, bad, isolate = false) {
  const inner = await startServer(site, 0, { isolate });
  const counts = new Map();
  const server = createServer((req, res) => {
    const name = req.url.split('?')[0];
    const n = (counts.get(name) || 0) + 1;
    counts.set(name, n);
    const status = bad(name, n);
    if (status) {
      res.writeHead(status, { 'Content-Type': 'text/plain' }).end('no\n');
      return;
    }
    const forward = httpRequest(inner.address + req.url.slice(1), { method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    forward.on('error', () => res.destroy());
    forward.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `http://127.0.0.1:${server.address().port}/`, counts,
    async close() {
      await new Promise((done) => { server.close(done); server.closeAllConnections(); });
      await inner.close();
    },
  };
}

// Where to tap, in the page's coordinates: the middle of an element, or a point of the picture.
async function tapElement(page, selector) {
  const at = await page.evaluate((sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r && r.width ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
  }, selector);
  if (!at) throw new Error(`nothing to tap at '${selector}'`);
  // The browser makes a click of a touch that went down and up; on a busy machine it sometimes
  // makes none (the touch held past its long press, or taken as the end of the swipe before it).
  // A tap the page got no click of is tapped again: the page acts on clicks only, so no key twice.
  for (let attempt = 0; attempt < 3; ++attempt) {
    const clicks = await page.evaluate(() => window.quillmarTest.clicks);
    await page.touchscreen.tap(at.x, at.y);
    try {
      await page.waitForFunction((n) => window.quillmarTest.clicks > n, { timeout: 1000, polling: 20 }, clicks);
      return;
    } catch {
      // no click: again
    }
  }
}
async function tapPicture(page, x, y) {
  const at = await page.evaluate((px, py) => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { x: r.left + (px / 320) * r.width, y: r.top + (py / 400) * r.height };
  }, x, y);
  await page.touchscreen.tap(at.x, at.y);
}

// The bar beside a phone's screen: nothing wider than the page, no line cut, text one can read,
// and the picture and the bar both within the page.
async function barFits(t, page, width, height, what, phase) {
  await page.setViewport({ width, height, isMobile: true, hasTouch: true });
  await sleep(300);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const m = await page.evaluate(() => {
    const bar = document.getElementById('bar').getBoundingClientRect();
    const screen = document.getElementById('screen').getBoundingClientRect();
    const shown = [...document.querySelectorAll('#bar button, #bar p')].filter((e) => e.getClientRects().length);
    const outside = shown.filter((e) => { const r = e.getBoundingClientRect(); return r.left < -0.5 || r.right > innerWidth + 0.5; });
    const cut = shown.filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1);
    const smallest = Math.min(...shown.map((e) => parseFloat(getComputedStyle(e).fontSize)));
    const keys = [...document.querySelectorAll('#controls [data-key]')].filter((e) => e.getClientRects().length).map((e) => e.dataset.key);
    return { keys: keys.join(' '), bar: [bar.top, bar.bottom, bar.width], screen: [screen.width, screen.height, screen.bottom], outside: outside.length,
             cut: cut.map((e) => e.id || e.textContent).join('|'), smallest, page: [innerWidth, innerHeight, document.documentElement.scrollWidth] };
  });
  // The controls of the moment only: the cards at the device menu, the menu's keys after it.
  const keys = { device: 'Digit1 Digit2 Escape', menu: 'ArrowLeft ArrowRight Minus Equal Space KeyC Escape' }[phase];
  const ok = m.keys === keys && m.outside === 0 && !m.cut && m.smallest >= 12 && m.page[2] <= width && m.bar[1] <= height + 0.5 &&
             m.screen[2] <= m.bar[0] + 0.5 && Math.abs(m.screen[0] / m.screen[1] - 4 / 3) < 0.01 &&
             (Math.abs(m.screen[0] - width) < 1 || Math.abs(m.screen[1] - m.bar[0]) < 1);  // as large as the bar leaves
  t.check(`${what}: its controls only, the picture and the bar fit, every control on the page, text of 12 px or more`, ok, JSON.stringify(m));
}

// A phone: 390 x 844 with touch. Taps alone choose the card, play a song whose module was
// answered 500 twice before it came, choose one whose module never comes (the page names it
// and the disk goes on with the next), and end the disk.
async function phone(t, browser, site) {
  const server = await flakyServer(site, (name, n) => (name === '/youreyes.xm' && n <= 2 ? 500 : name === '/eastern.xm' ? 503 : 0),
                                   t.thread === 'worker');
  try {
    const page = await newPage(t, browser, server.address, { viewport: { width: 390, height: 844, isMobile: true, hasTouch: true } });
    if (!(await t.waitFor(page, 'phone: the device menu shows', deviceMenuShown, 15000))) return;
    await checkThread(t, page, 'phone');
    await barFits(t, page, 390, 844, 'phone, portrait, device menu', 'device');
    await barFits(t, page, 844, 390, 'phone, landscape, device menu', 'device');
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await page.evaluate(watchMilestones);
    await tapElement(page, '#controls [data-key="Digit2"]');
    if (!(await t.waitFor(page, 'phone: the menu is complete', () => window.quillmarTest.milestones.built !== null, 60000))) return;
    await barFits(t, page, 390, 844, 'phone, portrait, menu', 'menu');
    await barFits(t, page, 844, 390, 'phone, landscape, menu', 'menu');
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    await sleep(300);

    await tapPicture(page, 160, 52);  // the first song's button: rows 40 to 63
    const loaded = (file) => window.quillmarTest.milestones.loads.some((l) => l.file === file && l.ok);
    if (await t.waitFor(page, 'phone: a tap on the first button plays its song', loaded, 10000, 'youreyes.xm')) {
      const p0 = await played(page);
      await sleep(1500);
      t.check('phone: youreyes.xm, answered 500 twice, plays', (await played(page)) - p0 > 44100,
              `${server.counts.get('/youreyes.xm')} requests for it`);
    }
    // A swipe to the left is the right arrow (the next pattern); the bar's "−" is "-".
    const read = (byte) => window.quillmarTest.milestones.keys.some((k) => k.byte === byte);
    const middle = await page.evaluate(() => { const r = document.getElementById('screen').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
    await page.touchscreen.touchStart(middle.x + 80, middle.y);
    await page.touchscreen.touchMove(middle.x, middle.y);
    await page.touchscreen.touchMove(middle.x - 80, middle.y);
    await page.touchscreen.touchEnd();
    t.check('phone: a swipe to the left reaches the program as the right arrow', await t.waitFor(page, 'the swipe is read', read, 3000, 0x4D));
    await tapElement(page, '#controls [data-key="Minus"]');
    t.check('phone: the bar\'s "−" reaches it as "-"', await t.waitFor(page, 'the "-" is read', read, 3000, 0x2D));

    const statuses = [];
    await tapPicture(page, 160, 92);  // the second: rows 80 to 103
    for (let i = 0; i < 200 && !(await page.evaluate(loaded, 'onthengt.xm')); ++i) {
      statuses.push(await page.evaluate(() => window.quillmar.error()));
      await sleep(100);
    }
    const error = await page.evaluate(() => window.quillmar.error());
    t.check('phone: while eastern.xm does not come, the page says it is loading', statuses.some((x) => /Loading eastern\.xm/.test(x)),
            [...new Set(statuses)].join(' | ').slice(0, 300));
    t.check('phone: the page names the module that never came and why', /eastern\.xm: HTTP 503/.test(error), error);
    t.check('phone: and the disk goes on to the next song', await page.evaluate(loaded, 'onthengt.xm') &&
            (await page.evaluate(() => window.quillmar.ended())) === null);
    const p1 = await played(page);
    await sleep(1500);
    t.check('phone: which plays', (await played(page)) - p1 > 44100);
    await tapElement(page, '#controls [data-key="Escape"]');
    if (await t.waitFor(page, 'phone: a tap on Quit ends the disk', () => window.quillmar.ended() !== null, 15000)) {
      t.check('phone: in order', (await page.evaluate(() => window.quillmar.ended())) === 0);
    }
    await page.close();
  } finally {
    await server.close();
  }
}

// The first visit leaves the disk in the service worker's cache: with the server stopped the page
// reloads and plays to the menu with music.
async function offline(t, browser, site) {
  const server = await startServer(site);
  let stopped = false;
  try {
    const page = await newPage(t, browser, server.address);
    if (!(await t.waitFor(page, 'offline: the device menu shows', deviceMenuShown, 15000))) return;
    const cached = () => window.quillmar.offlineReady();
    if (!(await t.waitFor(page, 'offline: the service worker has the disk', cached, 30000))) return;
    await server.close();
    stopped = true;
    await page.reload();
    if (!(await t.waitFor(page, 'offline: the device menu shows again, the server stopped', deviceMenuShown, 15000))) return;
    const where = await page.evaluate(() => ({ isolated: window.crossOriginIsolated, thread: window.quillmar.thread() }));
    t.check('offline: the reload is isolated by the service worker, the program in its worker', where.isolated && where.thread === 'worker',
            JSON.stringify(where));
    await page.evaluate(watchMilestones);
    await page.keyboard.press('2');
    if (!(await t.waitFor(page, 'offline: the menu is complete', () => window.quillmarTest.milestones.built !== null, 60000))) return;
    const p0 = await played(page);
    await sleep(1500);
    t.check('offline: the disk reaches the menu with music', (await played(page)) - p0 > 44100 &&
            (await page.evaluate(() => window.quillmar.ended())) === null);
    await page.close();
  } finally {
    if (!stopped) await server.close();
  }
}

// A browser that keeps the audio suspended: the page says so and offers a button; the program
// waits for it, Esc ends it in order, and the button starts the sound.
const kHoldSound = `(() => {
  const Real = window.AudioContext;
  window.quillmarSoundAllowed = false;
  window.AudioContext = class extends Real {
    constructor(o) { super(o); super.suspend().catch(() => {}); }
    resume() { return window.quillmarSoundAllowed ? super.resume() : new Promise(() => {}); }
  };
})();`;
async function soundHeldBack(t, browser, address) {
  for (const way of ['Esc', 'the button']) {
    // (a function: an address for each page, each a first visit)
    const page = await newPage(t, browser, typeof address === 'function' ? await address() : address, { before: [kHoldSound] });
    if (!(await t.waitFor(page, `held sound (${way}): the device menu shows`, deviceMenuShown, 15000))) return;
    await checkThread(t, page, `held sound (${way})`);
    await page.evaluate(watchMilestones);
    await page.keyboard.press('2');
    if (!(await t.waitFor(page, `held sound (${way}): the page says the sound has not started`,
                          () => !document.getElementById('sound-check').hidden, 5000))) return;
    const shown = await page.evaluate(() => ({
      text: document.getElementById('sound-check').textContent,
      button: !!document.getElementById('start-sound').getClientRects().length,
    }));
    t.check(`held sound (${way}): the message and the button`, /has not started/.test(shown.text) && shown.button, JSON.stringify(shown));
    await sleep(1000);
    t.check(`held sound (${way}): the program waits, nothing loaded`,
            await page.evaluate(() => window.quillmar.ended() === null && !window.quillmarTest.milestones.loads.length));
    if (way === 'Esc') {
      await page.keyboard.press('Escape');
      if (await t.waitFor(page, 'held sound: Esc ends the disk', () => window.quillmar.ended() !== null, 10000)) {
        const text = await page.evaluate(() => window.quillmar.screenText());
        t.check('held sound: Esc ends it in order', (await page.evaluate(() => window.quillmar.ended())) === 0 && text.includes('Zelkhamora'));
      }
    } else {
      await page.evaluate(() => { window.quillmarSoundAllowed = true; });
      await page.click('#start-sound');
      if (await t.waitFor(page, 'held sound: the button starts the sound', () => window.quillmar.sound().context === 'running', 5000)) {
        await sleep(2000);
        t.check('held sound: the music plays then, the message gone', (await played(page)) > 44100 &&
                await page.evaluate(() => document.getElementById('sound-check').hidden));
      }
    }
    await page.close();
  }
}

// Keys by position at the device menu: the digits of an AZERTY keyboard and the keypad without
// Num Lock choose the card as "1" and "2" do.
async function otherLayouts(t, browser, address) {
  const cases = [
    { key: '&', code: 'Digit1', device: 1 },
    { key: 'é', code: 'Digit2', device: 2 },
    { key: 'End', code: 'Numpad1', device: 1 },
    { key: 'ArrowDown', code: 'Numpad2', device: 2 },
  ];
  for (const c of cases) {
    const page = await newPage(t, browser, address);
    if (!(await t.waitFor(page, `"${c.key}" (${c.code}): the device menu shows`, deviceMenuShown, 15000))) return;
    await page.evaluate((key, code) => {
      for (const type of ['keydown', 'keyup']) document.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true }));
    }, c.key, c.code);
    const greeting = c.device === 1 ? 'Gravis Ultra Sound Initialized' : 'Sound Bastard Initialized';
    const said = await t.waitFor(page, `"${c.key}" (${c.code}) chooses device ${c.device}`, (g) => {
      const bytes = window.quillmar.consoleBytes();
      return String.fromCharCode(...bytes).includes(g);
    }, 5000, greeting);
    if (said) t.check(`"${c.key}" (${c.code}) chooses device ${c.device}`, true);
    await page.close();
  }
}

// Isolated across origins by the server's headers from the first load: the program runs in its
// worker and plays as on the page's thread; the keys reach it through the shared queue.
async function isolated(t, address, sim, out) {
  const page = await newPage(t, t.browser, address);
  if (!(await t.waitFor(page, 'isolated: the device menu shows', deviceMenuShown, 15000))) return;
  const where = await page.evaluate(() => ({ isolated: window.crossOriginIsolated, thread: window.quillmar.thread() }));
  if (!t.check('isolated: the program runs in its worker', where.isolated && where.thread === 'worker', JSON.stringify(where))) return;
  t.check('isolated: the device menu on the text screen', await t.waitFor(page, 'isolated: the text screen',
          () => window.quillmar.screenText().includes('2: Sound Blaster'), 5000));
  await page.evaluate((delay) => {
    const t = window.quillmarTest;
    const m = new window.Milestones();
    t.milestones = m;
    t.onEvent = (e) => {
      m.add(e);
      if (m.built !== null && !t.want.size && !t.pictures.menu) t.want.set(m.built + delay, 'menu');
    };
  }, kMenuPictureDelay);
  await page.keyboard.press('2');
  if (!(await t.waitFor(page, 'isolated: the menu is complete', () => window.quillmarTest.pictures.menu, 60000))) return;
  comparePicture(t, 'isolated: the finished menu', (await page.evaluate(() => window.quillmarTest.pictures.menu)), sim.menu, out);
  const s0 = await page.evaluate(() => window.quillmar.sound());
  await sleep(1500);
  const s1 = await page.evaluate(() => window.quillmar.sound());
  t.check('isolated: the menu with music, through the shared ring', s1.played - s0.played > 44100 && s1.loud - s0.loud > 22050 &&
          s1.underruns === 0, `${s1.played - s0.played} frames played, ${s1.loud - s0.loud} loud, ${s1.underruns} underruns`);
  const read = (byte) => window.quillmarTest.milestones.keys.some((k) => k.byte === byte);
  await page.keyboard.press('ArrowDown');
  t.check('isolated: Down reaches the program', await t.waitFor(page, 'isolated: Down is read', read, 3000, 80));
  t.check('isolated: and moves the highlight', await t.waitFor(page, 'isolated: the highlight',
          () => (window.Module._qweb_menu_state() & 0xFF) === 1, 3000));
  // The songs go to the program ahead of their turn, into its file system through shared memory.
  const ahead = await t.waitFor(page, 'isolated: the songs handed over', () => window.quillmar.filesAhead().length === 6, 30000);
  const names = await page.evaluate(() => window.quillmar.filesAhead());
  t.check('isolated: the six songs go to the program ahead of their turn', ahead, names.join(' '));
  await page.keyboard.down('Escape');
  await sleep(30);
  await page.keyboard.up('Escape');
  if (await t.waitFor(page, 'isolated: Esc ends the disk', () => window.quillmar.ended() !== null, 15000)) {
    t.check('isolated: in order, the closing text on the text screen', (await page.evaluate(() => window.quillmar.ended())) === 0 &&
            await t.waitFor(page, 'isolated: the closing text', () => window.quillmar.screenText().includes('Zelkhamora'), 3000));
  }
  await page.close();
}

// One engine's checks: the pictures and the sound first, a page alone; then the rest, at once in Chromium,
// one page after the other in Firefox (which slows the timers of a tab not in front).
async function runEngine(engine, o, sim, out, work) {
  const t = tester(engine);
  const w = inWorker(t);
  let session = null;
  const servers = [];
  // A server of its own: a first visit there, no service worker of an earlier page isolating it;
  // or one that sends the isolation headers itself.
  const serve = async (isolate = false) => {
    servers.push(await startServer(o.site, 0, { isolate }));
    return servers.at(-1).address;
  };
  try {
    session = await openBrowser(o, engine);
    const { browser, address } = session;
    t.browser = browser;
    const isolatedAddress = await serve(true);
    // The pictures and the sound's flow, on a page alone.
    await deviceTwo(t, browser, address, sim, path.join(out, engine));
    await deviceOne(t, browser, await serve());
    await deviceOne(w, browser, isolatedAddress);
    const rest = {
      'missing module': () => moduleMissing(t, browser, o.site, path.join(work, engine)),
      phone: () => phone(t, browser, o.site),
      'phone, in the worker': () => phone(w, browser, o.site),
      offline: () => offline(t, browser, o.site),
      'held sound': () => soundHeldBack(t, browser, () => serve()),
      'held sound, in the worker': () => soundHeldBack(w, browser, isolatedAddress),
      layouts: () => otherLayouts(t, browser, address),
      isolated: () => isolated(t, isolatedAddress, sim, path.join(out, engine)),
    };
    const run = ([name, f]) => f().catch((err) => t.check(`${name}: the checks run`, false, err.message));
    if (engine === 'chromium') await Promise.all(Object.entries(rest).map(run));
    else for (const e of Object.entries(rest)) await run(e);
  } catch (err) {
    t.check('the page tests run', false, err.message);
  } finally {
    if (session) await session.close();
    for (const server of servers) await server.close();
  }
}

async function main() {
  const o = options(process.argv.slice(2), ['site', 'disk']);
  const out = o.out || path.join(path.dirname(o.site), 'test-output');
  const work = mkdtempSync(path.join(tmpdir(), 'quillmar-web-'));
  const limit = setTimeout(() => {
    console.log('not ok - the page tests ran over their time limit');
    process.exit(1);
  }, kTimeLimitMs);
  try {
    const sim = simulatedRun(o.disk, work);
    const engines = (process.env.QUILLMAR_WEB_ENGINES || 'chromium,firefox').split(',');
    await Promise.all(engines.map((engine) => runEngine(engine, o, sim, out, work)));
  } catch (err) {
    tester('both').check('the page tests run', false, err.message);
  } finally {
    clearTimeout(limit);
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`web: ${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}

main();
