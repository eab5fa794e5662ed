// The page around the disk: what the web host (src/platform/web) asks of the browser. On a page
// isolated across origins (from the second visit on, through the service worker's headers) the
// program runs in a worker of its own (web/worker.js) that blocks in its waits: keys reach it
// through a queue in shared memory, its sound goes to the AudioWorklet through a shared ring,
// its pictures and text come here in messages. Elsewhere it runs on this page's thread and gives
// it back at every wait; the page keeps the keys, the sound card and the files for it meanwhile.
'use strict';

(function () {
  const kWidth = 320, kHeight = 400;
  const kColumns = 80, kRows = 25;
  const kLateFrameMs = 4;
  const inWorker = window.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function' &&
                   typeof Atomics === 'object' && typeof Worker === 'function';
  // The shared control array's Int32 slots (web/worker.js has the same table) and the key queue.
  const kSlot = { wake: 0, keyWrite: 1, audioRunning: 2, audioFailed: 3, menuState: 4, memoryBytes: 5, framesReset: 6,
                  keyRead: 7, rows: 8, pictureBusy: 16, fileBox: 24, fileNameBytes: 25, fileBytes: 26, count: 28 };
  const kPictureSlots = 3;  // pictures the worker hands over in shared memory: 1 while the page has not drawn it
  const kFileBoxBytes = 1 << 21;  // a song handed to the worker ahead of its turn: its name, then its bytes
  const kKeySlots = 256, kKeyFields = 5;  // the queue's events (a power of two) and their numbers
  const kRingFrames = 1 << 15;  // 0.74 s: four times the most the card lets queue up
  let shared = inWorker ? {
    control: new Int32Array(new SharedArrayBuffer(kSlot.count * 4)),
    keys: new Float64Array(new SharedArrayBuffer(kKeySlots * kKeyFields * 8)),
    frames: new Float64Array(new SharedArrayBuffer(5 * 8)),
    audioControl: new Int32Array(new SharedArrayBuffer(16 * 4)),
    audioData: new Int16Array(new SharedArrayBuffer(kRingFrames * 4)),
    pictures: new Uint8ClampedArray(new SharedArrayBuffer(kPictureSlots * kWidth * kHeight * 4)),
    fileBox: new Uint8Array(new SharedArrayBuffer(kFileBoxBytes)),
  } : null;

  const screenBox = document.getElementById('screen');
  const canvas = document.getElementById('picture');
  const painter = canvas.getContext('2d', { alpha: false });
  const textArea = document.getElementById('console');
  const hint = document.getElementById('hint');
  const statusLine = document.getElementById('status');
  const fullscreenButton = document.getElementById('fullscreen');
  const stage = document.getElementById('stage');
  const soundCheck = document.getElementById('sound-check');
  const soundWhy = document.getElementById('sound-why');
  const startSoundButton = document.getElementById('start-sound');

  const kHints = {
    loading: 'Loading the disk…',
    device: 'Press or tap 1 or 2 to choose the sound device (the sound starts with it); Esc quits.',
    starting: 'Starting the sound… (Esc quits)',
    intro: 'The intro plays (Esc quits).',
    playing: 'Tap a song or ↑ ↓ Enter · swipe or ← → patterns · + − volume · Space info · C credits · Esc quit',
    ended: 'The disk has ended. Reload the page to play it again.',
  };
  // The phase shows its own controls (page.css) and hint.
  let phase = 'loading';
  function setPhase(which) {
    phase = which;
    document.body.dataset.phase = which;
    hint.textContent = kHints[which];
  }
  function showError(text) {
    statusLine.textContent = text;
    console.error('quillmar: ' + text);
  }
  // A line that says what the page is doing for the program (a file on its way); errors win.
  let noteShown = false;
  function showNote(text) {
    if (statusLine.textContent && !noteShown) return;
    statusLine.textContent = text;
    noteShown = !!text;
  }

  // --- waits: timers. The browser makes a short timer set from within a timer set from within a
  // timer (and so on, five deep) wait at least 4 ms; every fourth timer in a row therefore ends
  // through a message, and the timers set after it start a new row.
  const kTimersInARow = 4;
  let timersInARow = 0;
  const wakeChannel = new MessageChannel();
  let afterMessage = null;
  wakeChannel.port1.onmessage = function () {
    const f = afterMessage;
    afterMessage = null;
    timersInARow = 0;
    if (f) f();
  };
  function afterTimer() {
    if (++timersInARow >= kTimersInARow) viaMessage(checkSleeper);
    else checkSleeper();
  }
  function viaMessage(f) {
    afterMessage = f;
    wakeChannel.port2.postMessage(0);
  }
  let sleeper = null;  // { target, wakeOnKey, wakeUp, timer }
  function wake() {
    const s = sleeper;
    if (!s) return;
    sleeper = null;
    clearTimeout(s.timer);
    s.wakeUp();
  }
  // The browser's timers take whole milliseconds: a wait ends with a shorter one after it.
  function checkSleeper() {
    const s = sleeper;
    if (!s) return;
    const left = s.target - performance.now();
    if (left <= 0) wake();
    else s.timer = setTimeout(afterTimer, left);
  }
  function sleepUntil(target, wakeOnKey, wakeUp) {
    audio.flush(false);  // what the program has mixed goes to the card in pieces of 23 ms or more
    sleeper = { target, wakeOnKey, wakeUp, timer: 0 };
    checkSleeper();
  }

  // --- keys: KeyboardEvent.code as the set-1 make code a PC keyboard sends (the last byte of
  // those that send E0 first), KeyboardEvent.key as the bytes the DOS console gives.
  const kMakeCodes = {
    Escape: 0x01, Minus: 0x0C, Equal: 0x0D, Backspace: 0x0E, Tab: 0x0F, BracketLeft: 0x1A, BracketRight: 0x1B,
    Enter: 0x1C, NumpadEnter: 0x1C, ControlLeft: 0x1D, ControlRight: 0x1D, Semicolon: 0x27, Quote: 0x28,
    Backquote: 0x29, ShiftLeft: 0x2A, Backslash: 0x2B, Comma: 0x33, Period: 0x34, Slash: 0x35,
    NumpadDivide: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37, PrintScreen: 0x37, AltLeft: 0x38,
    AltRight: 0x38, Space: 0x39, CapsLock: 0x3A, NumLock: 0x45, ScrollLock: 0x46,
    Numpad7: 0x47, Home: 0x47, Numpad8: 0x48, ArrowUp: 0x48, Numpad9: 0x49, PageUp: 0x49, NumpadSubtract: 0x4A,
    Numpad4: 0x4B, ArrowLeft: 0x4B, Numpad5: 0x4C, Numpad6: 0x4D, ArrowRight: 0x4D, NumpadAdd: 0x4E,
    Numpad1: 0x4F, End: 0x4F, Numpad2: 0x50, ArrowDown: 0x50, Numpad3: 0x51, PageDown: 0x51,
    Numpad0: 0x52, Insert: 0x52, NumpadDecimal: 0x53, Delete: 0x53, IntlBackslash: 0x56, F11: 0x57, F12: 0x58,
  };
  'QWERTYUIOP'.split('').forEach((c, i) => { kMakeCodes['Key' + c] = 0x10 + i; });
  'ASDFGHJKL'.split('').forEach((c, i) => { kMakeCodes['Key' + c] = 0x1E + i; });
  'ZXCVBNM'.split('').forEach((c, i) => { kMakeCodes['Key' + c] = 0x2C + i; });
  '1234567890'.split('').forEach((c, i) => { kMakeCodes['Digit' + c] = 0x02 + i; });
  for (let i = 1; i <= 10; ++i) kMakeCodes['F' + i] = 0x3A + i;
  const kExtendedKeys = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown',
                         'Insert', 'Delete'];

  // Code page 437: the characters of bytes 80h..FFh, and the glyphs the text screen shows for
  // the bytes below 20h that are no control.
  const kHighCharacters =
      'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
      'αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';
  const kLowGlyphs = ' ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼';
  function characterOf(b) {
    if (b >= 0x80) return kHighCharacters[b - 0x80];
    if (b === 0x7F) return '⌂';
    if (b < 0x20) return kLowGlyphs[b];
    return String.fromCharCode(b);
  }
  const kByteOf = new Map();
  for (let b = 0x80; b <= 0xFF; ++b) kByteOf.set(kHighCharacters[b - 0x80], b);

  function consoleBytes(e, make) {
    switch (e.key) {
      case 'Enter': return [13];
      case 'Escape': return [27];
      case 'Backspace': return [8];
      case 'Tab': return e.shiftKey ? [0, 0x0F] : [9];
      case 'F11': return [0, 0x85];
      case 'F12': return [0, 0x86];
      default: break;
    }
    if (kExtendedKeys.includes(e.key)) return [0, kMakeCodes[e.key]];  // the keypad's too, Num Lock off
    if (/^F([1-9]|10)$/.test(e.key) && make) return [0, make];
    if (e.ctrlKey && !e.altKey && /^Key[A-Z]$/.test(e.code)) return [1 + e.code.charCodeAt(3) - 65];
    if (e.ctrlKey || e.metaKey) return [];
    const chars = Array.from(e.key);
    if (chars.length !== 1) return [];
    const c = chars[0];
    if (c.charCodeAt(0) < 0x80) return [c.charCodeAt(0)];
    return kByteOf.has(c) ? [kByteOf.get(c)] : [];
  }

  // Keys by position where the layout's character is not the one the program wants: at the
  // device menu the digit keys and the keypad's 1 and 2 (AZERTY's unshifted digits give "&"
  // and "é"; the keypad with Num Lock off gives End and Down), and "C" for "c".
  const kDeviceKeys = { Digit1: 0x31, Numpad1: 0x31, Digit2: 0x32, Numpad2: 0x32 };
  function keyBytes(e, make) {
    if (phase === 'device' && kDeviceKeys[e.code] && !e.ctrlKey && !e.altKey && !e.metaKey) return [kDeviceKeys[e.code]];
    const bytes = consoleBytes(e, make);
    if (bytes.length === 1 && bytes[0] === 0x43) return [0x63];
    return bytes;
  }

  const keyEvents = [];   // [code, byte count, byte, byte, time] as the host takes them
  const kNoKeys = [];
  const held = new Set();  // codes of keys down, to let go when the page loses the keys
  let swallowed = null;    // Enter of Alt+Enter, until it is let go
  // Into the worker's queue, as many as it has room for (it takes none while it waits for a
  // file); the rest wait here and go in as it makes room. The worker is woken if it waits for a key.
  let keyFlushTimer = 0;
  function flushKeys() {
    clearTimeout(keyFlushTimer);
    keyFlushTimer = 0;
    const c = shared.control;
    let n = Atomics.load(c, kSlot.keyWrite);
    while (keyEvents.length && ((n - Atomics.load(c, kSlot.keyRead)) | 0) < kKeySlots) {
      shared.keys.set(keyEvents.shift(), (n & (kKeySlots - 1)) * kKeyFields);
      n = (n + 1) | 0;
      Atomics.store(c, kSlot.keyWrite, n);
    }
    Atomics.add(c, kSlot.wake, 1);
    Atomics.notify(c, kSlot.wake);
    if (keyEvents.length) keyFlushTimer = setTimeout(flushKeys, 20);
  }
  function pushKey(code, bytes, time) {
    keyEvents.push([code, bytes.length, bytes[0] || 0, bytes[1] || 0, time]);
    if (shared) {
      flushKeys();
      return;
    }
    if (sleeper && sleeper.wakeOnKey) {
      sleeper.target = 0;  // due now: the next look at it wakes the program
      viaMessage(checkSleeper);
    }
  }
  document.addEventListener('keydown', (e) => {
    timersInARow = 0;  // not a timer's task
    audio.resume();  // a key is the gesture the browser wants before it lets a page sound
    if (e.altKey && (e.code === 'Enter' || e.code === 'NumpadEnter')) {
      if (!e.repeat) toggleFullscreen();
      swallowed = e.code;
      e.preventDefault();
      return;
    }
    if (e.code === swallowed) return;
    // Esc on the whole screen leaves it, as browsers do, and the disk plays on; the next Esc is
    // the program's. Some browsers leave before the key comes, others not at all by themselves.
    if (e.code === 'Escape' && (document.fullscreenElement || performance.now() - leftFullscreenAt < kEscAfterFullscreenMs)) {
      if (document.fullscreenElement) {
        leavingByEsc = true;
        document.exitFullscreen().catch(() => {});
      }
      leftFullscreenAt = 0;
      swallowed = e.code;
      e.preventDefault();
      return;
    }
    const make = kMakeCodes[e.code] || 0;
    const bytes = keyBytes(e, make);
    if (!make && !bytes.length) return;
    if (make) held.add(make);
    pushKey(make, bytes, e.timeStamp);
    if (phase === 'device' && (bytes[0] === 0x31 || bytes[0] === 0x32)) soundStarting();
    // The browser's own keys (reload, its full screen, developer tools, shortcuts) stay its own.
    if (!e.ctrlKey && !e.metaKey && !/^F\d+$/.test(e.key)) e.preventDefault();
  });
  document.addEventListener('keyup', (e) => {
    if (e.code === swallowed) {
      swallowed = null;
      return;
    }
    const make = kMakeCodes[e.code] || 0;
    if (!make) return;
    held.delete(make);
    pushKey(make | 0x80, [], e.timeStamp);
  });
  window.addEventListener('blur', () => {
    for (const make of held) pushKey(make | 0x80, [], performance.now());
    held.clear();
  });

  // --- taps: each control, and each tap or swipe on the screen, is pressed as its key would be
  // (the same make code to port 60h and the same console bytes), then let go.
  const kTapHoldMs = 120;
  function tapKey(code) {
    const key = { Digit1: '1', Digit2: '2', Escape: 'Escape', Enter: 'Enter', ArrowUp: 'ArrowUp', ArrowDown: 'ArrowDown',
                  ArrowLeft: 'ArrowLeft', ArrowRight: 'ArrowRight', Minus: '-', Equal: '+', Space: ' ', KeyC: 'c' }[code];
    if (!key) return;
    timersInARow = 0;
    audio.resume();  // a tap is a gesture too
    const make = kMakeCodes[code] || 0;
    const bytes = keyBytes({ key, code, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false }, make);
    pushKey(make, bytes, performance.now());
    setTimeout(() => pushKey(make | 0x80, [], performance.now()), kTapHoldMs);
    if (phase === 'device' && (bytes[0] === 0x31 || bytes[0] === 0x32)) soundStarting();
  }
  for (const b of document.querySelectorAll('#controls button[data-key]')) {
    b.addEventListener('click', () => {
      tapKey(b.dataset.key);
      screenBox.focus();
    });
  }

  // A tap on a song's button plays it: the arrows that move the highlight there, then Enter, as
  // the program reads them. Nothing while a panel covers the buttons.
  function tapSong(x, y) {
    const program = window.Module;
    if (!program || !program._qweb_menu_state || !program._qweb_button_rows) return;
    let target = -1;
    for (let i = 0; i < 6; ++i) {
      const rows = program._qweb_button_rows(i);
      const top = rows >> 16, height = rows & 0xFFFF;
      if (y >= top - kTapSlackRows && y < top + height + kTapSlackRows) target = i;
    }
    const state = program._qweb_menu_state();
    if (target < 0 || (state >> 8) & 1) return;
    const selected = (state & 0xFF) - 1;
    const downs = selected < 0 ? target + 1 : (target - selected + 6) % 6;
    const ups = selected < 0 ? 6 - target : (selected - target + 6) % 6;
    for (let i = 0; i < Math.min(downs, ups); ++i) tapKey(downs <= ups ? 'ArrowDown' : 'ArrowUp');
    tapKey('Enter');
  }
  const kTapSlackRows = 8;     // half the gap between two buttons
  const kSwipeMinPx = 40;
  let touchStart = null;
  screenBox.addEventListener('pointerdown', (e) => {
    audio.resume();
    screenBox.focus();
    touchStart = { x: e.clientX, y: e.clientY, id: e.pointerId };
  });
  screenBox.addEventListener('pointercancel', () => { touchStart = null; });
  screenBox.addEventListener('pointerup', (e) => {
    const start = touchStart;
    touchStart = null;
    if (!start || start.id !== e.pointerId) return;
    const dx = e.clientX - start.x, dy = e.clientY - start.y;
    const box = screenBox.getBoundingClientRect();
    if (Math.abs(dx) >= kSwipeMinPx && Math.abs(dx) > 2 * Math.abs(dy)) {
      if (phase === 'playing') tapKey(dx < 0 ? 'ArrowRight' : 'ArrowLeft');  // a page turned: the next pattern
      return;
    }
    if (Math.abs(dx) >= kSwipeMinPx || Math.abs(dy) >= kSwipeMinPx || !box.width || !box.height) return;
    const u = (e.clientX - box.left) / box.width, v = (e.clientY - box.top) / box.height;
    if (phase === 'device') {
      // The menu's lines "1: ..." and "2: ..." are rows 4 and 5 of the text screen.
      const textRow = Math.floor(v * kRows);
      if (textRow === 4) tapKey('Digit1');
      if (textRow === 5) tapKey('Digit2');
    } else if (phase === 'playing' && graphics) {
      tapSong(u * kWidth, v * kHeight);
    }
  });

  // --- full screen: the 4:3 picture as large as the screen allows, bars at the sides or top
  const kEscAfterFullscreenMs = 500;
  let leftFullscreenAt = 0;  // when the browser took the page off the whole screen by itself
  let leavingByEsc = false;
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement) leftFullscreenAt = leavingByEsc ? 0 : performance.now();
    leavingByEsc = false;
  });
  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else if (stage.requestFullscreen) {
      stage.requestFullscreen().catch((err) => showError('Full screen: ' + err.message));
    }
  }
  fullscreenButton.addEventListener('click', () => {
    toggleFullscreen();
    screenBox.focus();
  });

  // --- the text screen: the program's own picture of it (its cells drawn in the card's 8 x 16
  // glyphs, 640 x 400) on a canvas of its own, and the same cells as text in a copy that is not
  // shown, for screen readers and the page's tests. The program draws it when the page asks: when
  // the console has written, and when the cursor blinks.
  const textCanvas = document.getElementById('text-screen');
  const textPainter = textCanvas.getContext('2d', { alpha: false });
  let shownText = '';
  let textCursorLit = false;
  let textQueued = false, blinkTimer = 0;
  function drawText() {
    textQueued = false;
    clearTimeout(blinkTimer);
    blinkTimer = 0;
    const program = window.Module;
    if (graphics || !program || !program._qweb_draw_text) return;
    const next = program._qweb_draw_text(performance.now());
    if (next > 0) blinkTimer = setTimeout(drawText, Math.max(1, next - performance.now()));
  }
  // After the program's write, once it has given the page its thread back.
  function queueTextDraw() {
    if (textQueued) return;
    textQueued = true;
    setTimeout(drawText, 0);
  }
  function textScreen(pixels, cells, cursorLit) {
    textPainter.putImageData(new ImageData(pixels, textCanvas.width, textCanvas.height), 0, 0);
    textCursorLit = cursorLit;
    const lines = [];
    for (let r = 0; r < kRows; ++r) {
      let line = '';
      for (let c = 0; c < kColumns; ++c) line += characterOf(cells[r * kColumns + c] & 0xFF);
      lines.push(line.replace(/ +$/, ''));
    }
    const text = lines.join('\n');
    if (text !== shownText) textArea.textContent = shownText = text;
  }
  const written = [];  // every byte written since the page opened, for the page's tests
  function consoleWrite(bytes) {
    for (const b of bytes) written.push(b);
    queueTextDraw();
  }

  // --- the picture
  let graphics = false;
  const frames = { frames: 0, late: 0, lateSumMs: 0, taken: 0, worstMs: 0 };
  let lastPicture = null;  // kept only for the page's tests
  const test = window.quillmarTest || null;
  function setMode(on) {
    graphics = on;
    canvas.hidden = !on;
    textCanvas.hidden = on;
    if (on) setPhase('playing');
    else queueTextDraw();  // the mode set has cleared the text screen
  }
  // Frames of the 70 Hz schedule: one the host took more than kLateFrameMs after its retrace
  // began, or never, is late.
  function picture(pixels, retrace, lateUs, passed) {
    showPicture(pixels, retrace);
    const lateMs = lateUs / 1000;
    frames.frames += passed;
    frames.taken += 1;
    frames.late += passed - 1 + (lateMs > kLateFrameMs ? 1 : 0);
    frames.lateSumMs += lateMs;
    frames.worstMs = Math.max(frames.worstMs, lateMs);
  }
  // The picture on the canvas (null: the one there already).
  function showPicture(pixels, retrace) {
    if (pixels) painter.putImageData(pixels instanceof ImageData ? pixels : new ImageData(pixels, kWidth, kHeight), 0, 0);
    if (test) {
      if (pixels) lastPicture = new Uint8Array(pixels instanceof ImageData ? pixels.data : pixels);
      if (test.onPicture) test.onPicture(retrace, lastPicture);
    }
  }

  // --- the sound card: an AudioWorklet that plays what the program queues
  const audio = (function () {
    let context = null, node = null, failure = '';
    let isOpen = false;
    let sent = 0;         // frames queued since the page opened
    let discardedTo = 0;  // the card has dropped everything queued before this frame
    let waiting = [];     // what was queued before the worklet was ready
    let pending = [];     // queued since the program's last wait, not posted yet
    let pendingSamples = 0;
    const kFlushSamples = 2 * 1024;  // 23 ms of frames
    let report = { at: 0, consumed: 0, queued: 0, playing: false, underruns: 0, played: 0, loud: 0, peak: 0, cut: 0 };
    let ring = null;  // the worker's shared ring: the card's counts are read from it
    try {
      context = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
      context.audioWorklet.addModule('audio-worklet.js').then(() => {
        node = new AudioWorkletNode(context, 'quillmar-card', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        node.connect(context.destination);
        node.port.onmessage = (e) => { report = e.data; };
        if (ring) node.port.postMessage({ type: 'ring', control: ring.control.buffer, data: ring.data.buffer });
        for (const m of waiting) node.port.postMessage(m.message, m.transfer);
        waiting = [];
      }, (err) => {
        failure = 'the sound card did not load (' + err.message + ')';
        if (shared) Atomics.store(shared.control, kSlot.audioFailed, 1);
      });
    } catch (err) {
      failure = 'this browser gives the page no sound (' + err.message + ')';
    }
    const ringSlots = { write: 0, read: 1, playing: 4, underruns: 5, played: 6, loud: 7, peak: 8, cut: 9 };
    function post(message, transfer) {
      if (node) node.port.postMessage(message, transfer || []);
      else waiting.push({ message, transfer: transfer || [] });
    }
    // Frames taken from the queue by now: the worklet's last report, and the time since.
    function consumed() {
      let c = report.consumed;
      if (report.playing && context) {
        const since = context.currentTime * context.sampleRate - (report.at + 128);
        c += Math.max(0, Math.min(report.queued, since));
      }
      return Math.max(c, discardedTo);
    }
    return {
      // The worker's frames come through `control` and `data` (shared), not in messages.
      useRing(control, data) {
        ring = { control, data };
        if (node) node.port.postMessage({ type: 'ring', control: control.buffer, data: data.buffer });
      },
      sampleRate() { return context ? context.sampleRate : 0; },
      resume() { if (context && context.state === 'suspended') context.resume().catch(() => {}); },
      running() { return !!context && context.state === 'running'; },
      onStateChange(f) { if (context) context.addEventListener('statechange', f); },
      open(rate) {
        if (!context || failure) return false;
        if (rate !== context.sampleRate) {
          failure = 'the sound card runs at ' + context.sampleRate + ' Hz, the program asked for ' + rate + ' Hz';
          return false;
        }
        this.resume();
        isOpen = true;
        post({ type: 'discard' });
        discardedTo = sent;
        return true;
      },
      close() {
        if (!isOpen) return;
        pending = [];
        pendingSamples = 0;
        post({ type: 'discard' });
        isOpen = false;
      },
      queue(samples) {
        if (!isOpen) return;
        sent += samples.length >> 1;
        pending.push(samples);
        pendingSamples += samples.length;
        if (pendingSamples >= 4 * kFlushSamples) this.flush(true);
      },
      // Each message to the worklet costs the page's thread more than mixing its frames, so they
      // are sent in pieces of kFlushSamples or more (`all`: whatever there is).
      flush(all) {
        if (!pending.length || (!all && pendingSamples < kFlushSamples)) return;
        const data = pending.length === 1 ? pending[0] : new Int16Array(pendingSamples);
        if (pending.length > 1) {
          let at = 0;
          for (const p of pending) {
            data.set(p, at);
            at += p.length;
          }
        }
        pending = [];
        pendingSamples = 0;
        post({ type: 'frames', data }, [data.buffer]);
      },
      queuedBytes() { return isOpen ? Math.max(0, sent - consumed()) * 4 : 0; },
      discard() {
        if (!isOpen) return;
        pending = [];
        pendingSamples = 0;
        post({ type: 'discard' });
        discardedTo = sent;
      },
      failure() { return failure; },
      state() { return context ? context.state : 'none'; },
      stats() {
        if (!ring) return Object.assign({}, report);
        const c = ring.control, at = (k) => Atomics.load(c, ringSlots[k]);
        return { at: context ? Math.round(context.currentTime * context.sampleRate) : 0, consumed: at('read'),
                 queued: (at('write') - at('read')) | 0, playing: at('playing') === 1, underruns: at('underruns'),
                 played: at('played'), loud: at('loud'), peak: at('peak'), cut: at('cut') };
      },
    };
  })();

  // --- the watchdog on the sound: the device key is the gesture that lets the page sound; a
  // browser that still holds the sound back (or has no output to give it) gets a word and a
  // button, and the program waits for it at its loading (the host's wait_for_sound).
  const kSoundWatchMs = 1500;
  let soundWatch = 0;
  function soundStarting() {
    if (phase === 'device') setPhase('starting');
    clearTimeout(soundWatch);
    soundWatch = setTimeout(checkSound, kSoundWatchMs);
  }
  function checkSound() {
    if (audio.running() || audio.failure() || phase === 'ended') {
      soundCheck.hidden = true;
      if (audio.running() && phase === 'starting') setPhase('intro');
      return;
    }
    soundWhy.textContent = 'The sound has not started: the browser holds it back, or has no sound output. ' +
                           'The disk waits for it; Esc quits.';
    soundCheck.hidden = false;
  }
  audio.onStateChange(() => {
    if (!audio.running()) return;
    soundCheck.hidden = true;
    if (phase === 'starting') setPhase('intro');
  });
  startSoundButton.addEventListener('click', () => {
    audio.resume();
    screenBox.focus();
    clearTimeout(soundWatch);
    soundWatch = setTimeout(checkSound, kSoundWatchMs);
  });

  // --- the disk's files: fetched from beside the page, tried again with a growing wait when the
  // network or the server fails; the songs all fetched in the background once the intro's
  // module has come, one after the other.
  const kRetryWaitsMs = [500, 1500, 3500];  // before the second, third and fourth try
  const kTryTimeoutMs = 30000;              // a try that brings nothing for this long has failed
  const kFinalHttp = new Set([400, 401, 403, 404, 410]);  // answers that a new try will not change
  let diskOrder = [];
  const fetches = new Map();      // name -> promise of its bytes, until the program has them
  const tryNotes = new Map();     // name -> what the last failed try said
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function fetchTried(name) {
    for (let attempt = 0; ; ++attempt) {
      let reason, final = false;
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), kTryTimeoutMs);
      try {
        const response = await fetch(name, { signal: abort.signal });
        if (response.ok) {
          const bytes = new Uint8Array(await response.arrayBuffer());
          tryNotes.delete(name);
          return bytes;
        }
        reason = 'HTTP ' + response.status + (response.statusText ? ' ' + response.statusText : '');
        final = kFinalHttp.has(response.status);
      } catch (err) {
        reason = abort.signal.aborted ? 'no answer in ' + kTryTimeoutMs / 1000 + ' s' : 'the network failed (' + err.message + ')';
      } finally {
        clearTimeout(timer);
      }
      if (final || attempt >= kRetryWaitsMs.length) {
        tryNotes.delete(name);
        throw new Error(name + ': ' + reason + (attempt ? ` (${attempt + 1} tries)` : ''));
      }
      tryNotes.set(name, reason);
      await later(kRetryWaitsMs[attempt]);
    }
  }
  function fetchOnce(name) {
    if (!fetches.has(name)) {
      fetches.set(name, fetchTried(name).catch((err) => {
        fetches.delete(name);  // a later ask fetches it afresh
        throw err;
      }));
    }
    return fetches.get(name);
  }
  function prefetch(name) {
    return name ? fetchOnce(name).catch(() => {}) : Promise.resolve();  // told when the program asks for it
  }
  let songsFetched = false;
  async function prefetchSongs() {
    if (songsFetched || (serviceWorkerCaches && !shared)) return;  // the service worker fetches them when it installs
    songsFetched = true;
    for (const name of diskOrder.slice(2)) {
      await prefetch(name);
      if (shared) await handOver(name);
    }
  }
  // The program in its worker takes a file only when it waits for it, a fetch that stops its
  // picture and sound meanwhile; so each song goes to it ahead of its turn through shared memory,
  // one at a time, and it puts it into its file system at a wait with time to spare.
  const given = new Set();  // files the program has from the page
  const ahead = [];         // those it took from the box, in order
  let fileTaken = null;     // resolves when the worker has emptied its box
  async function handOver(name) {
    if (given.has(name) || !fetches.has(name)) return;  // the program has it, or it did not come
    let bytes;
    try {
      bytes = await fetches.get(name);
    } catch {
      return;  // the program's own ask says why
    }
    const nameBytes = new TextEncoder().encode(name);
    if (given.has(name) || nameBytes.length + bytes.length > kFileBoxBytes) return;
    const c = shared.control;
    shared.fileBox.set(nameBytes, 0);
    shared.fileBox.set(bytes, nameBytes.length);
    Atomics.store(c, kSlot.fileNameBytes, nameBytes.length);
    Atomics.store(c, kSlot.fileBytes, bytes.length);
    given.add(name);
    await new Promise((resolve) => {
      fileTaken = resolve;
      Atomics.store(c, kSlot.fileBox, 1);
    });
    fetches.delete(name);
    ahead.push(name);
  }
  // What the program waits for: a file not there yet says so while it comes.
  function fetchFile(name) {
    let waiting = 0;
    const note = () => {
      const why = tryNotes.get(name);
      showNote(`Loading ${name}…` + (why ? ` (${why}; trying again)` : ''));
    };
    const asked = fetchOnce(name);
    waiting = setTimeout(function again() { note(); waiting = setTimeout(again, 250); }, 100);
    return asked.then((bytes) => {
      clearTimeout(waiting);
      showNote('');
      fetches.delete(name);  // the program's file system holds it from now on
      given.add(name);
      if (diskOrder.indexOf(name) === 1) prefetchSongs();
      return bytes;
    }, (err) => {
      clearTimeout(waiting);
      showNote('');
      showError('Could not fetch ' + err.message);
      throw err;
    });
  }

  // --- the service worker (sw.js): the disk offline after a first visit, the page isolated
  // across origins from the next load on. Registered once the device menu shows, so that it does
  // not compete with what the menu needs; a browser without one (or a page not on https or
  // localhost) just goes without.
  let offlineReady = false;
  let serviceWorkerCaches = false;  // the songs come through the service worker's cache
  function registerServiceWorker() {
    if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
    navigator.serviceWorker.register('sw.js').then(() => {
      serviceWorkerCaches = true;
      return navigator.serviceWorker.ready;
    }).then((registration) => {
      const ask = () => {
        const channel = new MessageChannel();
        channel.port1.onmessage = (e) => {
          offlineReady = e.data === 0;
          if (!offlineReady) setTimeout(ask, 1000);
        };
        registration.active.postMessage({ type: 'missing?' }, [channel.port2]);
      };
      ask();
    }).catch((err) => console.warn('quillmar: no service worker (' + err.message + '): the disk needs the network'));
  }

  // --- the program's calls (page_bridge.js)
  // workerBytes: what the program's worker had fetched when the device menu showed.
  const times = { start: performance.now(), deviceMenu: null, ended: null, workerBytes: 0 };
  let endedStatus = null;
  const page = {
    sleepUntil,
    takeKeys(max) { return keyEvents.length ? keyEvents.splice(0, max) : kNoKeys; },
    consoleWrite,
    textScreen,
    setMode,
    picture,
    programStatus(what) {
      if (what === 'waiting-for-sound') checkSound();
      if (what === 'sound-running') soundCheck.hidden = true;
      if (what === 'waiting-for-key' && times.deviceMenu === null) {
        times.deviceMenu = performance.now();
        setPhase('device');
        registerServiceWorker();
        // Wanted right after the device key: the resource file and the intro's module.
        prefetch(diskOrder[0]);
        prefetch(diskOrder[1]);
      }
    },
    diskFiles(names) { diskOrder = names; },
    programEnded(status, message) {
      endedStatus = status;
      times.ended = performance.now();
      setPhase('ended');
      soundCheck.hidden = true;
      if (message) showError('The program stopped: ' + message);
    },
    songSkipped(name) {
      const said = statusLine.textContent;
      showError((said.includes(name) ? said : 'Could not fetch ' + name) + '; the disk plays on without it.');
    },
    wantsLog() { return !!(test && test.onLog); },
    log(line) { test.onLog(line); },
    soundFailed(reason) {
      const why = audio.failure() || reason;
      showError('No sound: ' + why + '.');
    },
    audio,
    fetchFile,
  };

  // --- the program on this page's thread
  function startHere() {
    window.Module = {
      page,
      print: (line) => console.log(line),
      printErr: (line) => console.warn(line),
      onAbort: (what) => showError('The program stopped: ' + what),
    };
    const program = document.createElement('script');
    program.src = 'quillmar.js';
    program.onerror = () => showError('Could not load quillmar.js');
    document.body.appendChild(program);
  }

  // --- the program in its worker: what it posts, done here as the calls above do it; what the
  // page's taps read of it, from the shared control array.
  function startWorker() {
    const c = shared.control;
    const running = () => Atomics.store(c, kSlot.audioRunning, audio.running() ? 1 : 0);
    running();
    audio.onStateChange(running);
    if (audio.failure()) Atomics.store(c, kSlot.audioFailed, 1);
    audio.useRing(shared.audioControl, shared.audioData);
    window.Module = {
      _qweb_menu_state: () => Atomics.load(c, kSlot.menuState),
      _qweb_button_rows: (i) => (i >= 0 && i < 6 ? Atomics.load(c, kSlot.rows + i) : 0),
      get HEAPU8() { return { length: Atomics.load(c, kSlot.memoryBytes) }; },
    };
    const workerPicture = new ImageData(kWidth, kHeight);
    const worker = new Worker('worker.js');
    const calls = {
      console: (m) => consoleWrite(m.bytes),
      text: (m) => textScreen(m.pixels, m.cells, m.lit),
      mode: (m) => setMode(m.on),
      picture: (m) => {
        if (m.slot === undefined) return showPicture(m.pixels, m.retrace);
        const size = kWidth * kHeight * 4;
        workerPicture.data.set(shared.pictures.subarray(m.slot * size, (m.slot + 1) * size));
        Atomics.store(c, kSlot.pictureBusy + m.slot, 0);
        showPicture(workerPicture, m.retrace);
      },
      status: (m) => {
        if (m.what === 'waiting-for-key' && times.deviceMenu === null) times.workerBytes = m.bytes;
        page.programStatus(m.what);
      },
      files: (m) => page.diskFiles(m.names),
      ended: (m) => page.programEnded(m.status, m.message),
      'song-skipped': (m) => page.songSkipped(m.name),
      log: (m) => page.log(m.line),
      'sound-failed': (m) => page.soundFailed(m.reason),
      'audio-open': () => audio.resume(),
      'file-taken': () => fileTaken && fileTaken(),
      abort: (m) => showError('The program stopped: ' + m.what),
      fetch: (m) => fetchFile(m.name).then(
        (bytes) => worker.postMessage({ type: 'fetched', id: m.id, bytes: bytes.buffer }, [bytes.buffer]),
        () => worker.postMessage({ type: 'fetch-failed', id: m.id })),
    };
    worker.onmessage = (e) => calls[e.data.type](e.data);
    worker.onerror = (e) => showError('The program stopped: ' + (e.message || 'its worker failed'));
    worker.postMessage({
      type: 'start', control: c.buffer, keys: shared.keys.buffer, frames: shared.frames.buffer,
      audioControl: shared.audioControl.buffer, audioData: shared.audioData.buffer, pictures: shared.pictures.buffer,
      fileBox: shared.fileBox.buffer,
      sampleRate: audio.sampleRate(),
      timeOrigin: performance.timeOrigin, wantsLog: page.wantsLog(), everyPicture: !!test, lateFrameMs: kLateFrameMs,
    });
  }

  // What the page's tests and measurements read.
  window.quillmar = {
    consoleBytes: () => written.slice(),
    screenText() {
      if (textQueued) drawText();  // a write the canvas has not had yet
      return shownText;
    },
    textCursorLit: () => textCursorLit,
    // The text screen's canvas as it is now, and whether the cursor is drawn in it.
    textPicture() {
      const rgba = textPainter.getImageData(0, 0, textCanvas.width, textCanvas.height).data;
      let binary = '';
      for (let i = 0; i < rgba.length; i += 0x8000) binary += String.fromCharCode.apply(null, rgba.subarray(i, i + 0x8000));
      return { base64: btoa(binary), cursorLit: textCursorLit, width: textCanvas.width, height: textCanvas.height };
    },
    graphics: () => graphics,
    frames() {
      if (!shared) return Object.assign({}, frames);
      const f = shared.frames;
      return { frames: f[0], late: f[1], lateSumMs: f[2], taken: f[3], worstMs: f[4] };
    },
    resetFrames() {
      Object.assign(frames, { frames: 0, late: 0, lateSumMs: 0, taken: 0, worstMs: 0 });
      if (shared) {  // the worker starts its counts again at its next picture
        shared.frames.fill(0);
        Atomics.add(shared.control, kSlot.framesReset, 1);
      }
    },
    thread: () => (shared ? 'worker' : 'page'),
    sound: () => Object.assign({ context: audio.state() }, audio.stats()),
    times: () => Object.assign({}, times),
    ended: () => endedStatus,
    error: () => statusLine.textContent,
    offlineReady: () => offlineReady,
    filesAhead: () => ahead.slice(),
  };

  if (shared) {
    try {
      startWorker();
    } catch (err) {  // no worker after all: the program on this page's thread
      console.warn('quillmar: no worker for the program (' + err.message + ')');
      shared = null;
      startHere();
    }
  } else {
    startHere();
  }
  setPhase('loading');
  screenBox.focus();
})();
