// The page measured in headless Chromium on 127.0.0.1 (make bench-web):
//   node web/test/measure.mjs --site build-web/site
// For each sound device and each way the program runs (`worker`: the page isolated across
// origins, as a visit after the first is, the program in its worker; `page`: not isolated, the
// program on the page's thread): the page loaded, the time to the device menu and the bytes fetched by
// then, the device key, the intro left to run, then 60 s of the menu with the intro's music:
// - frames: retraces of the 70 Hz schedule the page showed, those it took more than 4 ms after
//   they began or never showed (late), the mean and the worst lateness;
// - underruns: the worklet's queue ran dry while playing;
// - bare_worker: the same counts for the bare worker beside the program's (below);
// - cpu_share: the page's main-thread task time (Chrome's TaskDuration) over the wall time;
// - memory: the program's WebAssembly memory, the page's JavaScript heap, and the resident size
//   of the page's renderer process;
// - bytes: transferred before the device menu (what the page fetched by then) and in all by the
//   end (what the server sent, the service worker's fetches included), each device on a server
//   of its own, so a first visit each time.
// Beside the program's worker, in the same page and the same minutes, a bare worker that does
// nothing but the retrace wait on a 70 Hz schedule of its own (a wait to 1.2 ms before the retrace,
// the host's lead, then one to the retrace): its late frames are the floor that the machine's and
// the browser's wake-ups set.
// Then, in the same browser, a bare page that runs only an AudioWorklet (a quiet tone) and an
// animation loop for the same time: its main-thread share is the floor the disk's is set beside.
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer } from '../serve.mjs';
import { Milestones, openBrowser, options, pageHooks, sleep } from './support.mjs';

const kBarePage = `<!DOCTYPE html><meta charset="utf-8"><title>bare</title><script>
let frames = 0;
const loop = () => { ++frames; requestAnimationFrame(loop); };
requestAnimationFrame(loop);
const context = new AudioContext({ sampleRate: 44100 });
context.audioWorklet.addModule('tone.js').then(() => new AudioWorkletNode(context, 'tone', { outputChannelCount: [2] }).connect(context.destination));
document.addEventListener('keydown', () => context.resume());
window.bare = () => ({ frames, state: context.state });
</script>`;
const kTone = `registerProcessor('tone', class extends AudioWorkletProcessor {
  constructor() { super(); this.phase = 0; }
  process(inputs, outputs) {
    for (const channel of outputs[0]) for (let i = 0; i < channel.length; ++i) channel[i] = 0.01 * Math.sin(this.phase + i * 0.0627);
    this.phase += outputs[0][0].length * 0.0627;
    return true;
  }
});`;

const kBareWorker = `onmessage = (e) => {
  const { seconds, leadMs, lateMs } = e.data;
  const asleep = new Int32Array(new SharedArrayBuffer(4));
  const period = 1000 / 70.086;
  const t0 = performance.now();
  let frames = 0, late = 0, worst = 0, last = -1;
  const waitUntil = (t) => { const left = t - performance.now(); if (left > 0) Atomics.wait(asleep, 0, 0, left); };
  while (performance.now() < t0 + seconds * 1000) {
    const n = Math.floor((performance.now() - t0) / period) + 1;
    if (last >= 0 && n > last + 1) late += n - last - 1;  // retraces gone by unseen
    const due = t0 + n * period;
    waitUntil(due - leadMs);
    waitUntil(due);
    const lateness = performance.now() - due;
    last = Math.floor((performance.now() - t0) / period);
    ++frames;
    if (lateness > lateMs) ++late;
    worst = Math.max(worst, lateness);
  }
  postMessage({ frames, late, worst });
};`;

async function measureBare(session) {
  const folder = mkdtempSync(path.join(tmpdir(), 'quillmar-bare-'));
  writeFileSync(path.join(folder, 'index.html'), kBarePage);
  writeFileSync(path.join(folder, 'tone.js'), kTone);
  const server = await startServer(folder);
  try {
    const page = await session.browser.newPage();
    await page.setViewport({ width: 800, height: 640 });
    const client = await page.createCDPSession();
    await client.send('Performance.enable');
    await page.goto(server.address);
    await page.keyboard.press('2');
    await sleep(1000);
    const metric = async () => Object.fromEntries((await client.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const m0 = await metric();
    const wall0 = process.hrtime.bigint();
    await sleep(kMenuSeconds * 1000);
    const m1 = await metric();
    const wallS = Number(process.hrtime.bigint() - wall0) / 1e9;
    const state = await page.evaluate(() => window.bare());
    await page.close();
    return {
      page: 'bare AudioWorklet and animation loop', seconds: +wallS.toFixed(1), context: state.state,
      cpu_share_percent: +(100 * (m1.TaskDuration - m0.TaskDuration) / wallS).toFixed(2),
    };
  } finally {
    await server.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

const kMenuSeconds = Number(process.env.QUILLMAR_BENCH_SECONDS || 60);

function transferred(page, untilMs) {
  return page.evaluate((until) => {
    const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
    let bytes = 0;
    for (const e of entries) if (until === null || e.responseEnd <= until) bytes += e.transferSize;
    return bytes;
  }, untilMs);
}

// The resident size of the renderer processes under the browser (the page's own, once it is the
// only page), in MB.
function rendererRssMb(browserPid) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      const rss = Number((readFileSync(`/proc/${d}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);
      children.set(Number(d), { ppid, renderer: cmd.includes('--type=renderer'), rss });
    } catch { /* gone meanwhile */ }
  }
  const under = (pid) => { for (let p = pid; p > 1; p = children.get(p)?.ppid ?? 0) if (p === browserPid) return true; return false; };
  let most = 0;
  for (const [pid, c] of children) if (c.renderer && under(pid)) most = Math.max(most, c.rss);
  return most / 1024;
}

async function measure(session, site, device, thread) {
  const server = await startServer(site, 0, { isolate: thread === 'worker' });
  const page = await session.browser.newPage();
  await page.evaluateOnNewDocument(`window.Milestones = ${Milestones.toString()};`);
  await page.evaluateOnNewDocument(pageHooks);
  await page.setViewport({ width: 800, height: 640 });
  const client = await page.createCDPSession();
  await client.send('Performance.enable');
  await page.goto(server.address);
  await page.waitForFunction(() => window.quillmar && window.quillmar.times().deviceMenu !== null, { timeout: 15000 });
  const times = await page.evaluate(() => window.quillmar.times());
  const ran = await page.evaluate(() => window.quillmar.thread());
  if (ran !== thread) throw new Error(`the program ran on the ${ran}'s thread, not the ${thread}'s`);
  const beforeMenu = (await transferred(page, times.deviceMenu)) + times.workerBytes;
  await page.evaluate(() => {
    const t = window.quillmarTest;
    t.milestones = new window.Milestones();
    t.onEvent = (e) => t.milestones.add(e);
  });
  await page.keyboard.press(String(device));
  await page.waitForFunction(() => window.quillmarTest.milestones.built !== null, { timeout: 60000, polling: 100 });
  await sleep(500);
  const metric = async () => Object.fromEntries((await client.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(() => window.quillmar.resetFrames());
  if (thread === 'worker') {
    await page.evaluate((source, seconds) => {
      window.bareWorker = null;
      const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
      worker.onmessage = (e) => {
        window.bareWorker = e.data;
        worker.terminate();
      };
      worker.postMessage({ seconds, leadMs: 1.2, lateMs: 4 });
    }, kBareWorker, kMenuSeconds);
  }
  const sound0 = await page.evaluate(() => window.quillmar.sound());
  const m0 = await metric();
  const wall0 = process.hrtime.bigint();
  await sleep(kMenuSeconds * 1000);
  const m1 = await metric();
  const wallS = Number(process.hrtime.bigint() - wall0) / 1e9;
  const frames = await page.evaluate(() => window.quillmar.frames());
  const sound1 = await page.evaluate(() => window.quillmar.sound());
  const bare = thread === 'worker' ? await page.waitForFunction(() => window.bareWorker, { timeout: 10000 }) : null;
  const wasmMb = await page.evaluate(() => (window.Module.HEAPU8 ? window.Module.HEAPU8.length : 0) / 1048576);
  const result = {
    device,
    thread,
    seconds: +wallS.toFixed(1),
    frames_expected: Math.round(wallS * 70.086),
    frames: frames.frames,
    late_frames: frames.late,
    mean_late_ms: +(frames.lateSumMs / Math.max(1, frames.taken)).toFixed(2),
    worst_late_ms: +frames.worstMs.toFixed(2),
    bare_worker: bare ? { frames: bare.frames, late_frames: bare.late, worst_late_ms: +bare.worst.toFixed(2) } : undefined,
    underruns: sound1.underruns - sound0.underruns,
    queue_cut_frames: sound1.cut - sound0.cut,
    played_s: +((sound1.played - sound0.played) / 44100).toFixed(1),
    cpu_share_percent: +(100 * (m1.TaskDuration - m0.TaskDuration) / wallS).toFixed(2),
    script_share_percent: +(100 * (m1.ScriptDuration - m0.ScriptDuration) / wallS).toFixed(2),
    wasm_memory_mb: +wasmMb.toFixed(1),
    js_heap_mb: +(m1.JSHeapUsedSize / 1048576).toFixed(1),
    renderer_rss_mb: +rendererRssMb(session.browser.process().pid).toFixed(1),
    load_to_device_menu_ms: +times.deviceMenu.toFixed(1),
    bytes_before_menu: beforeMenu,
    bytes_in_all: server.sentBytes(),
  };
  await page.close();
  await server.close();
  return result;
}

async function main() {
  const o = options(process.argv.slice(2), ['site']);
  const session = await openBrowser(o);
  let status = 0;
  try {
    const results = [];
    for (const thread of (process.env.QUILLMAR_BENCH_THREADS || 'worker,page').split(',')) {
      for (const device of (process.env.QUILLMAR_BENCH_DEVICES || '1,2').split(',')) {
        results.push(await measure(session, o.site, Number(device), thread));
        console.log(JSON.stringify(results.at(-1)));
      }
    }
    const bare = await measureBare(session);
    console.log(JSON.stringify(bare));
    for (const r of results) {
      console.log(`${r.thread}, device ${r.device}: main thread ${r.cpu_share_percent} % against the bare page's ${bare.cpu_share_percent} % ` +
                  `(${(r.cpu_share_percent / bare.cpu_share_percent).toFixed(2)} times); late frames ${r.late_frames} of ${r.frames} ` +
                  `(${(1e4 * r.late_frames / Math.max(1, r.frames)).toFixed(1)} in 10,000), worst ${r.worst_late_ms} ms; ` +
                  (r.bare_worker ? `a bare worker beside it ${r.bare_worker.late_frames} of ${r.bare_worker.frames} ` +
                   `(${(1e4 * r.bare_worker.late_frames / Math.max(1, r.bare_worker.frames)).toFixed(1)} in 10,000), worst ${r.bare_worker.worst_late_ms} ms; ` : '') +
                  `underruns ${r.underruns}; ` +
                  `bytes ${r.bytes_before_menu} before the device menu, ${r.bytes_in_all} in all`);
    }
  } catch (err) {
    console.error(`bench-web: ${err.message}`);
    status = 1;
  } finally {
    await session.close();
  }
  process.exit(status);
}

main();
