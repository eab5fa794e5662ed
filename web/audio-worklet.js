// The page's sound card: plays the 16-bit stereo frames the program queues (page.js posts them),
// in order, at the audio device's pace.
//
// Playing starts once kStartFrames are queued, so that the program's mixing, which comes in
// bursts as the page's thread gets time, never leaves the card empty between two of them. A
// queue that ran dry starts again the same way. A queue grown beyond kMostFrames (the page's
// thread held up for a while, then the time caught up at once) is cut back to kStartFrames from
// its oldest end, so the sound never lags further and further behind the picture.
//
// The frames come either in messages (the program on the page's thread) or through a ring in
// shared memory that the program's worker writes (a page isolated across origins): no message
// per block then, and the card's counts are kept in the same shared memory for the page to read.
const kStartFrames = 2048;    // 46 ms at 44.1 kHz
const kMostFrames = 8192;     // 186 ms
const kReportQuanta = 4;      // the page hears how far the card got every 4 render quanta

// The ring's counters, Int32 slots of its control array (frames; they wrap at 2^32, so they are
// compared by their difference). The writer moves kWrite and asks for a discard by storing the
// frame to drop up to in kDiscardAt, then adding to kDiscards; the card moves kRead and keeps
// its counts.
const kRing = { write: 0, read: 1, discardAt: 2, discards: 3, playing: 4, underruns: 5, played: 6, loud: 7, peak: 8,
                cut: 9, slots: 16 };

class QuillmarCard extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];      // Int16Array pieces, left and right interleaved
    this.offset = 0;       // samples of chunks[0] already played
    this.queued = 0;       // frames queued and not played
    this.consumed = 0;     // frames taken from the queue since the start (played, cut or dropped)
    this.playing = false;
    this.underruns = 0;    // the queue ran dry while playing
    this.played = 0;       // frames of the program's sound played
    this.loud = 0;         // of those, frames not silent
    this.peak = 0;         // the largest sample played, 0..32768
    this.cut = 0;          // frames cut from a queue grown too long
    this.quanta = 0;
    this.ring = null;      // { control, data, frames, discards }
    this.port.onmessage = (e) => this.message(e.data);
  }

  message(m) {
    if (m.type === 'ring') {
      const control = new Int32Array(m.control);
      this.ring = { control, data: new Int16Array(m.data), frames: m.data.byteLength >> 2,
                    discards: Atomics.load(control, kRing.discards) };
    } else if (m.type === 'frames') {
      this.chunks.push(m.data);
      this.queued += m.data.length >> 1;
    } else if (m.type === 'discard') {
      this.drop(this.queued);
      this.playing = false;
    }
  }

  drop(frames) {
    let left = frames;
    while (left > 0 && this.chunks.length) {
      const chunk = this.chunks[0];
      const have = (chunk.length - this.offset) >> 1;
      const take = Math.min(have, left);
      this.offset += take * 2;
      left -= take;
      if (this.offset >= chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    const dropped = frames - left;
    this.queued -= dropped;
    this.consumed += dropped;
    return dropped;
  }

  process(inputs, outputs) {
    const left = outputs[0][0];
    const right = outputs[0][1] || outputs[0][0];
    const n = left.length;
    if (this.ring) return this.processRing(left, right, n);
    if (!this.playing && this.queued >= kStartFrames) this.playing = true;
    if (this.playing && this.queued > kMostFrames) this.cut += this.drop(this.queued - kStartFrames);
    let i = 0;
    if (this.playing) {
      while (i < n && this.chunks.length) {
        const chunk = this.chunks[0];
        let o = this.offset;
        const end = Math.min(chunk.length, o + (n - i) * 2);
        for (; o < end; o += 2, ++i) {
          const l = chunk[o], r = chunk[o + 1];
          left[i] = l / 32768;
          right[i] = r / 32768;
          const m = Math.max(Math.abs(l), Math.abs(r));
          if (m > this.peak) this.peak = m;
          if (m > 0) ++this.loud;
        }
        const frames = (o - this.offset) >> 1;
        this.queued -= frames;
        this.consumed += frames;
        this.played += frames;
        this.offset = o;
        if (o >= chunk.length) {
          this.chunks.shift();
          this.offset = 0;
        }
      }
      if (i < n) {
        ++this.underruns;
        this.playing = false;
      }
    }
    for (; i < n; ++i) left[i] = right[i] = 0;
    if (++this.quanta % kReportQuanta === 0) this.report();
    return true;
  }

  // The same rules over the shared ring.
  processRing(left, right, n) {
    const { control, data, frames } = this.ring;
    let read = Atomics.load(control, kRing.read);
    const discards = Atomics.load(control, kRing.discards);
    if (discards !== this.ring.discards) {
      this.ring.discards = discards;
      const to = Atomics.load(control, kRing.discardAt);
      if (((to - read) | 0) > 0) read = to;
      this.playing = false;
    }
    let queued = (Atomics.load(control, kRing.write) - read) | 0;
    if (!this.playing && queued >= kStartFrames) this.playing = true;
    if (this.playing && queued > kMostFrames) {
      this.cut += queued - kStartFrames;
      read = (read + queued - kStartFrames) | 0;
      queued = kStartFrames;
    }
    let i = 0;
    if (this.playing) {
      const take = Math.min(n, queued);
      const mask = frames - 1;
      for (; i < take; ++i) {
        const at = ((read + i) & mask) * 2;
        const l = data[at], r = data[at + 1];
        left[i] = l / 32768;
        right[i] = r / 32768;
        const m = Math.max(Math.abs(l), Math.abs(r));
        if (m > this.peak) this.peak = m;
        if (m > 0) ++this.loud;
      }
      read = (read + take) | 0;
      this.played += take;
      if (take < n) {
        ++this.underruns;
        this.playing = false;
      }
    }
    for (; i < n; ++i) left[i] = right[i] = 0;
    Atomics.store(control, kRing.read, read);
    Atomics.store(control, kRing.playing, this.playing ? 1 : 0);
    Atomics.store(control, kRing.underruns, this.underruns);
    Atomics.store(control, kRing.played, this.played);
    Atomics.store(control, kRing.loud, this.loud);
    Atomics.store(control, kRing.peak, this.peak);
    Atomics.store(control, kRing.cut, this.cut);
    return true;
  }

  report() {
    this.port.postMessage({
      at: currentFrame, consumed: this.consumed, queued: this.queued, playing: this.playing,
      underruns: this.underruns, played: this.played, loud: this.loud, peak: this.peak, cut: this.cut,
    });
  }
}

registerProcessor('quillmar-card', QuillmarCard);
