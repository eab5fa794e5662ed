// The web host's calls into the page (page.h): each forwards to the page's object, Module.page,
// made by web/page.js before the program starts (or, in the program's worker, by web/worker.js).
mergeInto(LibraryManager.library, {
  // In the worker the thread simply blocks; on the page's thread it is handed back to the browser.
  qweb_sleep_until: function (targetMs, wakeOnKey) {
    if (Module.page.sleepSync) {
      Module.page.sleepSync(targetMs, wakeOnKey !== 0);
      return;
    }
    return Asyncify.handleSleep(function (wakeUp) {
      Module.page.sleepUntil(targetMs, wakeOnKey !== 0, wakeUp);
    });
  },

  qweb_take_keys: function (out, max) {
    const events = Module.page.takeKeys(max);
    const base = out >> 3;
    for (let i = 0; i < events.length; ++i) {
      for (let f = 0; f < 5; ++f) HEAPF64[base + i * 5 + f] = events[i][f];
    }
    return events.length;
  },

  qweb_console: function (bytes, count) {
    Module.page.consoleWrite(HEAPU8.slice(bytes, bytes + count));
  },

  qweb_mode: function (graphics) {
    Module.page.setMode(graphics !== 0);
  },

  qweb_picture: function (rgba, retrace, lateUs, passed) {
    const pixels = rgba ? new Uint8ClampedArray(HEAPU8.buffer, rgba, 320 * 400 * 4) : null;
    Module.page.picture(pixels, retrace, lateUs, passed);
  },

  qweb_text: function (rgba, cells, cursorLit) {
    const pixels = new Uint8ClampedArray(HEAPU8.buffer, rgba, 640 * 400 * 4);
    Module.page.textScreen(pixels, HEAPU16.slice(cells >> 1, (cells >> 1) + 80 * 25), cursorLit !== 0);
  },

  qweb_status: function (what) {
    Module.page.programStatus(UTF8ToString(what));
  },

  qweb_files: function (names) {
    Module.page.diskFiles(UTF8ToString(names).split('\n'));
  },

  qweb_ended: function (status, message) {
    Module.page.programEnded(status, UTF8ToString(message));
  },

  qweb_wants_log: function () {
    return Module.page.wantsLog() ? 1 : 0;
  },

  qweb_log: function (line) {
    Module.page.log(UTF8ToString(line));
  },

  qweb_sound_failed: function (reason) {
    Module.page.soundFailed(UTF8ToString(reason));
  },

  qweb_song_skipped: function (name) {
    Module.page.songSkipped(UTF8ToString(name));
  },

  qweb_audio_running: function () {
    return Module.page.audio.running() ? 1 : 0;
  },

  qweb_audio_open: function (rate) {
    return Module.page.audio.open(rate) ? 1 : 0;
  },

  qweb_audio_close: function () {
    Module.page.audio.close();
  },

  qweb_audio_queue: function (bytes, count) {
    const audio = Module.page.audio;
    const frames = count >> 2;
    // The worker's ring takes a copy at once: a view of the program's buffer will do. The page
    // keeps what it is given for a while, so it gets a copy (the buffer is mixed into again).
    if (audio.copiesAtOnce && (bytes & 1) === 0) audio.queue(HEAP16.subarray(bytes >> 1, (bytes >> 1) + frames * 2));
    else audio.queue(new Int16Array(HEAPU8.slice(bytes, bytes + frames * 4).buffer));
  },

  qweb_audio_queued_bytes: function () {
    return Module.page.audio.queuedBytes();
  },

  qweb_audio_discard: function () {
    Module.page.audio.discard();
  },

  qweb_fetch_file: function (name, path) {
    const fileName = UTF8ToString(name);
    const filePath = UTF8ToString(path);
    return Asyncify.handleSleep(function (wakeUp) {
      Module.page.fetchFile(fileName).then(
        function (bytes) {
          const folder = filePath.substring(0, filePath.lastIndexOf('/'));
          if (folder) FS.mkdirTree(folder);
          FS.writeFile(filePath, bytes);
          wakeUp(1);
        },
        function () {
          wakeUp(0);  // the page has said what went wrong
        });
    });
  },
});
