// The disk's web page in headless Chromium, against the simulated PC:
//   node web/test/web_test.mjs --site build-web/site --disk build/disk [--out DIR]
// 1. Device 2: the device menu's text; the intro's first zoom frame and the finished menu, pixel
//    for pixel as the simulated PC shows the same retraces; Down moving the highlight (the same
//    picture two retraces after the key as on the simulated PC) and Enter starting the first
//    song; the worklet playing sound that is not silence, with no underrun; Esc held for less
//    than 20 ms seen through port 60h, then the closing text, byte for byte the simulated PC's.
// 2. Device 1: the card that plays by itself sounds in the page too; Alt+Enter is full screen.
// 3. The intro's module missing on the server: the page names the file and what the server said,
//    and the program stops in order with its own message.
// Anything that keeps a check from running (no Chromium, no node-ws, no page) fails it.
// Pictures that differ are written to --out (default: beside the site) for a look.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer } from '../serve.mjs';
import { Milestones, differingPixels, openBrowser, options, pageHooks, readLog, readPng, runSim, sleep,
         writePngRgba } from './support.mjs';

const kTimeLimitMs = 170000;
const kMenuPictureDelay = 20;  // retraces after the menu is complete: it stands still from then on

let failures = 0;
let passes = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ': ' + detail : ''}`);
  if (!ok) ++failures;
  else ++passes;
  return ok;
}

async function waitFor(page, what, fn, timeoutMs, ...args) {
  try {
    await page.waitForFunction(fn, { timeout: timeoutMs, polling: 50 }, ...args);
    return true;
  } catch {
    check(what, false, `not within ${timeoutMs / 1000} s`);
    return false;
  }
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
  const frames = `${intro.zoom},${menu},${downFrom}-${downTo}`;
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
    zoom: readPng(png(intro.zoom)),
    menu: readPng(png(menu)),
    highlight: readPng(png(down.retrace + 2)),
  };
}

function comparePicture(name, taken, expected, out) {
  if (!check(`${name}: the page took its picture`, !!taken)) return;
  const rgba = Buffer.from(taken.base64, 'base64');
  const differ = differingPixels(rgba, expected);
  const late = taken.retrace !== taken.wanted ? ` (the page showed retrace ${taken.retrace} for ${taken.wanted})` : '';
  if (!check(`${name}: pixel for pixel the simulated PC's`, differ === 0, differ ? `${differ} pixels differ${late}` : '')) {
    mkdirSync(out, { recursive: true });
    const file = path.join(out, name.replace(/[^a-z0-9]+/gi, '-') + '.png');
    writePngRgba(file, 320, 400, rgba);
    console.log(`#   the page's picture: ${file}`);
  }
}

async function newPage(browser, address) {
  const page = await browser.newPage();
  page.on('pageerror', (err) => check('the page runs without an error', false, err.message));
  await page.evaluateOnNewDocument(`window.Milestones = ${Milestones.toString()};`);
  await page.evaluateOnNewDocument(pageHooks);
  await page.setViewport({ width: 800, height: 640 });
  await page.goto(address);
  return page;
}

async function deviceTwo(browser, address, sim, out) {
  const page = await newPage(browser, address);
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

  if (!(await waitFor(page, 'the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
  const menuBytes = bytesOf('\n\n    Select Sound Device\n\n   1: Gravis Ultra Sound\n   2: Sound Blaster\n');
  const shown = await page.evaluate(() => window.quillmar.consoleBytes());
  const same = JSON.stringify(shown) === JSON.stringify(menuBytes);
  check('the device menu text', same, same ? '' : JSON.stringify(Buffer.from(shown).toString('latin1')));
  check('the text screen shows it', (await page.evaluate(() => window.quillmar.screenText())).includes('2: Sound Blaster'));

  await page.keyboard.press('2');
  if (!(await waitFor(page, 'the menu is complete', () => window.quillmarTest.pictures.menu, 60000))) return;
  const pictures = await page.evaluate(() => window.quillmarTest.pictures);
  comparePicture('the first zoom frame', pictures.zoom, sim.zoom, out);
  comparePicture('the finished menu', pictures.menu, sim.menu, out);

  await page.keyboard.press('ArrowDown');
  if (await waitFor(page, 'the page takes the picture after Down', () => window.quillmarTest.pictures.highlight, 5000)) {
    comparePicture('Down highlights the first song', (await page.evaluate(() => window.quillmarTest.pictures.highlight)),
                   sim.highlight, out);
  }
  await page.keyboard.press('Enter');
  await waitFor(page, 'Enter loads the first song', () => window.quillmarTest.milestones.loads.some((l) => l.file === 'youreyes.xm'), 10000);
  const loads = await page.evaluate(() => window.quillmarTest.milestones.loads);
  check('the song loaded is youreyes.xm', loads.some((l) => l.file === 'youreyes.xm' && l.ok), JSON.stringify(loads));
  const before = await page.evaluate(() => window.quillmar.sound());
  await sleep(2000);
  const sound = await page.evaluate(() => window.quillmar.sound());
  const played = sound.played - before.played;
  check('sound flows while the song plays (2 s)', played > 44100 * 1.5, `${played} frames played`);
  check('and it is not silence', sound.loud - before.loud > 44100 && sound.peak > 1000, `loud frames ${sound.loud - before.loud}, peak ${sound.peak}`);
  check('the worklet never ran dry', sound.underruns === 0, `${sound.underruns} underruns`);

  // Esc tapped: down and up again within 20 ms, read through port 60h by the menu.
  await page.evaluate(() => { window.quillmarTest.keyTimes.length = 0; });
  await page.keyboard.down('Escape');
  await sleep(5);
  await page.keyboard.up('Escape');
  const times = await page.evaluate(() => window.quillmarTest.keyTimes.filter((k) => k.code === 'Escape'));
  const held = times.length === 2 ? times[1].t - times[0].t : NaN;
  check('Esc was held less than 20 ms', held < 20, `${held.toFixed(1)} ms`);
  if (await waitFor(page, 'Esc ends the disk', () => window.quillmar.ended() !== null, 15000)) {
    check('the program ends in order', (await page.evaluate(() => window.quillmar.ended())) === 0);
    const all = await page.evaluate(() => window.quillmar.consoleBytes());
    check('the console: menu, greeting and closing text as on the simulated PC', JSON.stringify(all) === JSON.stringify(sim.console),
          `${all.length} bytes against ${sim.console.length}`);
    check('the text screen is back', !(await page.evaluate(() => window.quillmar.graphics())));
    check('the closing text is on it', (await page.evaluate(() => window.quillmar.screenText())).includes('Zelkhamora'));
  }
  await page.close();
}

async function deviceOne(browser, address) {
  const page = await newPage(browser, address);
  if (!(await waitFor(page, 'device 1: the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
  await page.keyboard.press('1');
  await sleep(3000);
  const sound = await page.evaluate(() => window.quillmar.sound());
  check('device 1: the card plays by itself (3 s)', sound.played > 44100 * 2, `${sound.played} frames played`);
  check('device 1: not silence', sound.loud > 44100 && sound.peak > 1000, `loud frames ${sound.loud}, peak ${sound.peak}`);
  check('device 1: the worklet never ran dry', sound.underruns === 0, `${sound.underruns} underruns`);
  const text = Buffer.from(await page.evaluate(() => window.quillmar.consoleBytes())).toString('latin1');
  check('device 1: its greeting', text.includes('Gravis Ultra Sound Initialized'));
  await page.keyboard.down('Alt');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Alt');
  check('Alt+Enter puts the screen on the whole screen',
        await waitFor(page, 'full screen', () => document.fullscreenElement === document.getElementById('screen'), 3000));
  await page.close();
}

async function moduleMissing(browser, site, work) {
  const partial = path.join(work, 'partial-site');
  mkdirSync(partial);
  for (const f of readdirSync(site)) if (f !== 'quillmar.xm') symlinkSync(path.join(site, f), path.join(partial, f));
  const server = await startServer(partial, 0, { alsoFrom: [site] });
  try {
    const page = await newPage(browser, server.address);
    if (!(await waitFor(page, 'missing module: the device menu shows', () => window.quillmar && window.quillmar.times().deviceMenu !== null, 15000))) return;
    await page.keyboard.press('2');
    if (!(await waitFor(page, 'missing module: the program stops', () => window.quillmar.ended() !== null, 10000))) return;
    const error = await page.evaluate(() => window.quillmar.error());
    check('missing module: the page names it and the server\'s answer', /quillmar\.xm: HTTP 404/.test(error), error);
    const text = Buffer.from(await page.evaluate(() => window.quillmar.consoleBytes())).toString('latin1');
    check('missing module: the program says it could not load it', text.includes('quillmar.xm: could not load the module'), JSON.stringify(text.slice(-120)));
    check('missing module: with a failure status', (await page.evaluate(() => window.quillmar.ended())) === 1);
    await page.close();
  } finally {
    await server.close();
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
  let session = null;
  try {
    const sim = simulatedRun(o.disk, work);
    session = await openBrowser(o);
    await deviceTwo(session.browser, session.address, sim, out);
    await deviceOne(session.browser, session.address);
    await moduleMissing(session.browser, o.site, work);
  } catch (err) {
    check('the page tests run', false, err.message);
  } finally {
    clearTimeout(limit);
    if (session) await session.close();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`web: ${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}

main();
