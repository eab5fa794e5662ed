// The page around the disk: what the web host (src/platform/web) asks of the browser. The
// program runs on this page's thread and gives it back at every wait; the page keeps the keys,
// the sound card and the files for it meanwhile.
'use strict';

(function () {
  const kWidth = 320, kHeight = 400;
  const kColumns = 80, kRows = 25;
  const kLateFrameMs = 4;

  const screenBox = document.getElementById('screen');
  const canvas = document.getElementById('picture');
  const painter = canvas.getContext('2d', { alpha: false });
  const textArea = document.getElementById('console');
  const hint = document.getElementById('hint');
  const statusLine = document.getElementById('status');
  const fullscreenButton = document.getElementById('fullscreen');

  const kHints = {
    loading: 'Loading the disk…',
    device: 'Press 1 or 2 to choose the sound device (the sound starts with that key); Esc quits.',
    playing: '↑ ↓ Enter: songs · ← →: patterns · + −: volume · Space: info · C: credits · Esc: quit',
    ended: 'The disk has ended. Reload the page to play it again.',
  };
  function setHint(which) { hint.textContent = kHints[which]; }
  function showError(text) {
    statusLine.textContent = text;
    console.error('quillmar: ' + text);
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

  const keyEvents = [];   // [code, byte count, byte, byte, time] as the host takes them
  const kNoKeys = [];
  const held = new Set();  // codes of keys down, to let go when the page loses the keys
  let swallowed = null;    // Enter of Alt+Enter, until it is let go
  function pushKey(code, bytes, time) {
    keyEvents.push([code, bytes.length, bytes[0] || 0, bytes[1] || 0, time]);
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
    const make = kMakeCodes[e.code] || 0;
    const bytes = consoleBytes(e, make);
    if (!make && !bytes.length) return;
    if (make) held.add(make);
    pushKey(make, bytes, e.timeStamp);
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
  screenBox.addEventListener('pointerdown', () => {
    audio.resume();
    screenBox.focus();
  });

  // --- full screen: the 4:3 picture as large as the screen allows
  // On the whole screen Esc stays the program's (held down, the browser's way out of it).
  function toggleFullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
    } else if (screenBox.requestFullscreen) {
      screenBox.requestFullscreen().then(() => {
        if (navigator.keyboard && navigator.keyboard.lock) navigator.keyboard.lock(['Escape']).catch(() => {});
      }, (err) => showError('Full screen: ' + err.message));
    }
  }
  fullscreenButton.addEventListener('click', () => {
    toggleFullscreen();
    screenBox.focus();
  });

  // --- the text screen: 80 x 25, a line feed starts a new line, the screen scrolls up at the end
  let rows = [];
  let row = 0, column = 0;
  function clearText() {
    rows = Array.from({ length: kRows }, () => []);
    row = column = 0;
  }
  clearText();
  function newLine() {
    column = 0;
    if (++row === kRows) {
      rows.shift();
      rows.push([]);
      row = kRows - 1;
    }
  }
  const written = [];  // every byte written since the page opened, for the page's tests
  function consoleWrite(bytes) {
    for (const b of bytes) {
      written.push(b);
      if (b === 10) newLine();
      else if (b === 13) column = 0;
      else if (b === 8) column = Math.max(0, column - 1);
      else if (b === 9) column = Math.min(kColumns - 1, (column + 8) & ~7);
      else if (b === 7) continue;
      else {
        const line = rows[row];
        while (line.length < column) line.push(' ');
        line[column] = characterOf(b);
        if (++column === kColumns) newLine();
      }
    }
    textArea.textContent = rows.map((r) => r.join('')).join('\n');
  }
  function fitText() {
    const w = screenBox.clientWidth, h = screenBox.clientHeight;
    if (!w || !h) return;
    textArea.style.fontSize = (w / kColumns / 0.6).toFixed(2) + 'px';
    textArea.style.lineHeight = (h / kRows).toFixed(2) + 'px';
  }
  new ResizeObserver(fitText).observe(screenBox);

  // --- the picture
  let graphics = false;
  const frames = { frames: 0, late: 0, lateSumMs: 0, taken: 0, worstMs: 0 };
  let lastPicture = null;  // kept only for the page's tests
  const test = window.quillmarTest || null;
  function setMode(on) {
    if (graphics && !on) clearText();  // the BIOS mode set clears the text screen
    graphics = on;
    canvas.hidden = !on;
    textArea.hidden = on;
    if (on) setHint('playing');
  }
  // Frames of the 70 Hz schedule: one the host took more than kLateFrameMs after its retrace
  // began, or never, is late.
  function picture(pixels, retrace, lateUs, passed) {
    if (pixels) painter.putImageData(new ImageData(pixels, kWidth, kHeight), 0, 0);
    const lateMs = lateUs / 1000;
    frames.frames += passed;
    frames.taken += 1;
    frames.late += passed - 1 + (lateMs > kLateFrameMs ? 1 : 0);
    frames.lateSumMs += lateMs;
    frames.worstMs = Math.max(frames.worstMs, lateMs);
    if (test) {
      if (pixels) lastPicture = new Uint8Array(pixels);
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
    try {
      context = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
      context.audioWorklet.addModule('audio-worklet.js').then(() => {
        node = new AudioWorkletNode(context, 'quillmar-card', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        node.connect(context.destination);
        node.port.onmessage = (e) => { report = e.data; };
        for (const m of waiting) node.port.postMessage(m.message, m.transfer);
        waiting = [];
      }, (err) => { failure = 'the sound card did not load (' + err.message + ')'; });
    } catch (err) {
      failure = 'this browser gives the page no sound (' + err.message + ')';
    }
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
      resume() { if (context && context.state === 'suspended') context.resume().catch(() => {}); },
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
      stats() { return Object.assign({}, report); },
    };
  })();

  // --- the disk's files: fetched from beside the page, the next one ahead of its turn
  let diskOrder = [];
  const fetches = new Map();
  function fetchOnce(name) {
    if (!fetches.has(name)) {
      fetches.set(name, fetch(name).then((response) => {
        if (!response.ok) throw new Error('HTTP ' + response.status + ' ' + response.statusText);
        return response.arrayBuffer();
      }).then((buffer) => new Uint8Array(buffer)).catch((err) => {
        fetches.delete(name);  // a later try fetches it afresh
        throw new Error(name + ': ' + err.message);
      }));
    }
    return fetches.get(name);
  }
  function prefetch(name) {
    if (name) fetchOnce(name).catch(() => {});  // a failure is told when the program asks for it
  }
  function fetchFile(name) {
    return fetchOnce(name).then((bytes) => {
      fetches.delete(name);  // the program's file system holds it from now on
      const i = diskOrder.indexOf(name);
      if (i >= 1) prefetch(diskOrder[i + 1]);
      return bytes;
    }, (err) => {
      showError('Could not fetch ' + err.message);
      throw err;
    });
  }

  // --- the program's calls (page_bridge.js)
  const times = { start: performance.now(), deviceMenu: null, ended: null };
  let endedStatus = null;
  const page = {
    sleepUntil,
    takeKeys(max) { return keyEvents.length ? keyEvents.splice(0, max) : kNoKeys; },
    consoleWrite,
    setMode,
    picture,
    programStatus(what) {
      if (what === 'waiting-for-key' && times.deviceMenu === null) {
        times.deviceMenu = performance.now();
        setHint('device');
        // Wanted right after the device key: the resource file and the intro's module.
        prefetch(diskOrder[0]);
        prefetch(diskOrder[1]);
      }
    },
    diskFiles(names) { diskOrder = names; },
    programEnded(status, message) {
      endedStatus = status;
      times.ended = performance.now();
      setHint('ended');
      if (message) showError('The program stopped: ' + message);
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

  // What the page's tests and measurements read.
  window.quillmar = {
    consoleBytes: () => written.slice(),
    screenText: () => textArea.textContent,
    graphics: () => graphics,
    frames: () => Object.assign({}, frames),
    resetFrames() { Object.assign(frames, { frames: 0, late: 0, lateSumMs: 0, taken: 0, worstMs: 0 }); },
    sound: () => Object.assign({ context: audio.state() }, audio.stats()),
    times: () => Object.assign({}, times),
    ended: () => endedStatus,
    error: () => statusLine.textContent,
  };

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
  setHint('loading');
  screenBox.focus();
})();
