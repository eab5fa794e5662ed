// The program off the page's thread, on a page isolated across origins (web/page.js starts it):
// the same WebAssembly program as on the page, whose waits block this worker in Atomics.wait
// until their time or until the page adds a key to the shared queue, so nothing of the page's
// own work (layout, events, garbage collection) delays a retrace. The page keeps what only it can
// do: the canvases it shows, the keyboard, the AudioContext, the files' fetches; what it needs
// to know comes here through shared memory, what it shows goes to it in messages.
'use strict';

// The shared control array's Int32 slots (page.js has the same table).
const kSlot = { wake: 0, keyWrite: 1, audioRunning: 2, audioFailed: 3, menuState: 4, memoryBytes: 5, framesReset: 6,
                keyRead: 7, rows: 8, pictureBusy: 16, fileBox: 24, fileNameBytes: 25, fileBytes: 26 };
const kKeyFields = 5;
const kDiskFolder = '/disk';  // where the program looks for the disk's files (web_files.cpp)
const kFileSpareMs = 5;       // a file handed over goes in at a wait at least this long

const fetchesAsked = new Map();  // id -> { resolve, reject }
let fetchId = 0;

self.onmessage = (e) => {
  const m = e.data;
  if (m.type === 'start') start(m);
  else if (m.type === 'fetched' || m.type === 'fetch-failed') {
    const asked = fetchesAsked.get(m.id);
    fetchesAsked.delete(m.id);
    if (asked && m.type === 'fetched') asked.resolve(new Uint8Array(m.bytes));
    else if (asked) asked.reject(new Error('not fetched'));
  }
};

function start(m) {
  const control = new Int32Array(m.control);
  const keys = new Float64Array(m.keys);
  const keySlots = keys.length / kKeyFields;
  const stats = new Float64Array(m.frames);  // frames, late, late sum (ms), taken, worst (ms)
  const ring = new Int32Array(m.audioControl);
  const ringData = new Int16Array(m.audioData);
  const ringFrames = ringData.length >> 1;
  const kRing = { write: 0, read: 1, discardAt: 2, discards: 3 };
  const pictures = new Uint8ClampedArray(m.pictures);
  const pictureBytes = 320 * 400 * 4;
  const pictureSlots = pictures.length / pictureBytes;
  // The page's event times on this worker's clock.
  const clockShift = m.timeOrigin - performance.timeOrigin;
  let keyRead = 0;
  let statsReset = 0;
  const asleepNever = new Int32Array(new SharedArrayBuffer(4));
  const fileBox = new Uint8Array(m.fileBox);

  // --- the text screen: drawn by the program when the console has written (at the next wait)
  // and when the cursor blinks; handed to the page as pixels and cells.
  let textQueued = false, textAt = 0, textTimer = 0, graphics = false;
  function drawText(now) {
    textQueued = false;
    if (!self.Module._qweb_draw_text) return;
    textAt = graphics ? 0 : self.Module._qweb_draw_text(now);
  }
  // The worker's own timer, for the times it has its thread (a fetch waited for, the program
  // ended): the cursor blinks on.
  function blinkLater() {
    clearTimeout(textTimer);
    if (textAt > 0) textTimer = setTimeout(() => { drawText(performance.now()); blinkLater(); }, Math.max(1, textAt - performance.now()));
  }

  // What the page reads of the program between its messages: the menu's highlight and panels.
  function publish() {
    if (self.Module._qweb_menu_state) Atomics.store(control, kSlot.menuState, self.Module._qweb_menu_state());
    const heap = self.HEAPU8 || self.Module.HEAPU8;
    if (heap) Atomics.store(control, kSlot.memoryBytes, heap.length);
  }

  // A song the page has handed over ahead of its turn: into the program's file system, unless it
  // is there already (the program asked for it meanwhile); the box is the page's again.
  function takeFile() {
    const nameBytes = Atomics.load(control, kSlot.fileNameBytes);
    const size = Atomics.load(control, kSlot.fileBytes);
    const name = new TextDecoder().decode(fileBox.slice(0, nameBytes));
    const FS = self.Module.FS;
    const path = kDiskFolder + '/' + name;
    if (FS && !FS.analyzePath(path).exists) {
      FS.mkdirTree(kDiskFolder);
      FS.writeFile(path, fileBox.slice(nameBytes, nameBytes + size));
    }
    Atomics.store(control, kSlot.fileBox, 0);
    post({ type: 'file-taken' });
  }

  // A wait: blocked until `target` (this worker's clock) or, with `wakeOnKey`, until a key is in
  // the queue; the cursor's blinks drawn on time meanwhile.
  function sleepSync(target, wakeOnKey) {
    publish();
    if (Atomics.load(control, kSlot.fileBox) && target - performance.now() > kFileSpareMs) takeFile();
    for (;;) {
      const now = performance.now();
      if (textQueued || (textAt > 0 && now >= textAt)) drawText(now);
      if (wakeOnKey && Atomics.load(control, kSlot.keyWrite) !== keyRead) return;
      const until = textAt > 0 ? Math.min(target, textAt) : target;
      const left = until - now;
      if (left <= 0) {
        if (until >= target) return;
        continue;
      }
      if (wakeOnKey) {
        const seen = Atomics.load(control, kSlot.wake);
        if (Atomics.load(control, kSlot.keyWrite) !== keyRead) return;
        Atomics.wait(control, kSlot.wake, seen, left);
      } else {
        Atomics.wait(asleepNever, 0, 0, left);
      }
    }
  }

  const noKeys = [];
  function takeKeys(max) {
    const written = Atomics.load(control, kSlot.keyWrite);
    if (written === keyRead) return noKeys;
    const out = [];
    while (keyRead !== written && out.length < max) {
      const at = (keyRead & (keySlots - 1)) * kKeyFields;  // keySlots: a power of two
      out.push([keys[at], keys[at + 1], keys[at + 2], keys[at + 3], keys[at + 4] + clockShift]);
      keyRead = (keyRead + 1) | 0;
    }
    Atomics.store(control, kSlot.keyRead, keyRead);
    return out;
  }

  // Frames of the 70 Hz schedule, counted as page.js counts them on its own thread.
  function countFrame(lateUs, passed) {
    const reset = Atomics.load(control, kSlot.framesReset);
    if (reset !== statsReset) {
      statsReset = reset;
      stats.fill(0);
    }
    const lateMs = lateUs / 1000;
    stats[0] += passed;
    stats[1] += passed - 1 + (lateMs > m.lateFrameMs ? 1 : 0);
    stats[2] += lateMs;
    stats[3] += 1;
    stats[4] = Math.max(stats[4], lateMs);
  }

  // --- the sound card: frames into the ring the page's AudioWorklet plays from.
  let audioOpen = false;
  let written = Atomics.load(ring, kRing.write);
  const audio = {
    copiesAtOnce: true,  // queue() copies its frames into the ring before it returns
    running: () => Atomics.load(control, kSlot.audioRunning) === 1,
    open(rate) {
      if (rate !== m.sampleRate || Atomics.load(control, kSlot.audioFailed)) return false;
      audioOpen = true;
      self.postMessage({ type: 'audio-open' });
      audio.discard();
      return true;
    },
    close() {
      if (!audioOpen) return;
      audio.discard();
      audioOpen = false;
    },
    queue(samples) {
      if (!audioOpen) return;
      const free = ringFrames - ((written - Atomics.load(ring, kRing.read)) | 0);
      const frames = Math.min(samples.length >> 1, free);  // a full ring drops what does not fit
      const mask = ringFrames - 1;
      const at = (written & mask) * 2;
      const first = Math.min(frames * 2, ringData.length - at);
      ringData.set(samples.subarray(0, first), at);
      if (first < frames * 2) ringData.set(samples.subarray(first, frames * 2), 0);
      written = (written + frames) | 0;
      Atomics.store(ring, kRing.write, written);
    },
    queuedBytes() { return audioOpen ? Math.max(0, (written - Atomics.load(ring, kRing.read)) | 0) * 4 : 0; },
    discard() {
      if (!audioOpen) return;
      Atomics.store(ring, kRing.discardAt, written);
      Atomics.add(ring, kRing.discards, 1);
    },
  };

  const post = (message, transfer) => self.postMessage(message, transfer || []);
  const page = {
    sleepSync,
    takeKeys,
    consoleWrite(bytes) {
      textQueued = true;
      post({ type: 'console', bytes }, [bytes.buffer]);
    },
    textScreen(pixels, cells, lit) {
      const copy = pixels.slice();
      post({ type: 'text', pixels: copy, cells, lit }, [copy.buffer, cells.buffer]);
    },
    setMode(on) {
      graphics = on;
      if (on) textAt = 0;
      else textQueued = true;
      post({ type: 'mode', on });
    },
    picture(pixels, retrace, lateUs, passed) {
      countFrame(lateUs, passed);
      if (pixels) {
        // Into a slot of shared memory the page has drawn already (no garbage here for each
        // picture); a copy of its own when the page is behind with all of them.
        for (let slot = 0; slot < pictureSlots; ++slot) {
          if (Atomics.load(control, kSlot.pictureBusy + slot)) continue;
          pictures.set(pixels, slot * pictureBytes);
          Atomics.store(control, kSlot.pictureBusy + slot, 1);
          post({ type: 'picture', slot, retrace });
          return;
        }
        const copy = pixels.slice();
        post({ type: 'picture', pixels: copy, retrace }, [copy.buffer]);
      } else if (m.everyPicture) {
        post({ type: 'picture', pixels: null, retrace });
      }
    },
    // With the bytes this worker has fetched by then (the program and its memory file).
    programStatus(what) {
      let bytes = 0;
      for (const e of performance.getEntriesByType('resource')) bytes += e.transferSize || 0;
      post({ type: 'status', what, bytes });
    },
    diskFiles(names) {
      const rows = [];
      for (let i = 0; i < 6; ++i) rows.push(self.Module._qweb_button_rows ? self.Module._qweb_button_rows(i) : 0);
      for (let i = 0; i < 6; ++i) Atomics.store(control, kSlot.rows + i, rows[i]);
      post({ type: 'files', names });
    },
    programEnded(status, message) {
      drawText(performance.now());
      blinkLater();
      publish();
      post({ type: 'ended', status, message });
    },
    songSkipped(name) { post({ type: 'song-skipped', name }); },
    wantsLog: () => m.wantsLog,
    log(line) { post({ type: 'log', line }); },
    soundFailed(reason) { post({ type: 'sound-failed', reason }); },
    audio,
    // The page fetches (its tries, its notes); the program waits meanwhile, this worker's thread
    // free for the cursor's blinks.
    fetchFile(name) {
      const id = ++fetchId;
      blinkLater();
      return new Promise((resolve, reject) => {
        fetchesAsked.set(id, { resolve, reject });
        post({ type: 'fetch', id, name });
      }).finally(() => clearTimeout(textTimer));
    },
  };

  self.Module = {
    page,
    print: (line) => console.log(line),
    printErr: (line) => console.warn(line),
    onAbort: (what) => post({ type: 'abort', what: String(what) }),
  };
  importScripts('quillmar.js');
}
