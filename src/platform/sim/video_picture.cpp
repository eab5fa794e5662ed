// The card's picture at each retrace into the encoder's frames: scanned only when the card
// changed, converted to YUV (or the GIF's palette) and scaled into the frame.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/retrace_clock.h"

namespace sim {

namespace {

// BT.709, limited range, in 16.16 fixed point: what the stream is tagged with.
struct YuvMatrix {
  int32_t y[3], u[3], v[3];
  YuvMatrix() {
    // Each row holds the weights of red, green and blue. The chroma rows add up to 0, so greys
    // land on 128; the luma row adds up to 219/255, so white lands on 16 + 219 = 235.
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double ys = 219.0 / 255.0, cs = 224.0 / 255.0;
    const double m[3][3] = {{kr * ys, kg * ys, kb * ys},
                            {-kr / (2 * (1 - kb)) * cs, -kg / (2 * (1 - kb)) * cs, 0.5 * cs},
                            {0.5 * cs, -kg / (2 * (1 - kr)) * cs, -kb / (2 * (1 - kr)) * cs}};
    for (int i = 0; i < 3; ++i) {
      y[i] = int32_t(std::lround(m[0][i] * 65536));
      u[i] = int32_t(std::lround(m[1][i] * 65536));
      v[i] = int32_t(std::lround(m[2][i] * 65536));
    }
  }
};

uint8_t clamp8(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

// Fills the whole frame, so convert() can use it both for a black screen and for the borders, as
// long as it runs before the picture is scaled in.
void VideoWriter::Impl::paint_black() {
  av_frame_make_writable(frame);
  if (indexed) {  // entry 0 everywhere: black
    for (int y = 0; y < frame->height; ++y)
      std::memset(frame->data[0] + ptrdiff_t(y) * frame->linesize[0], 0, size_t(frame->width));
    // In an indexed frame data[1] is the palette: 256 entries of four bytes.
    std::memcpy(frame->data[1], gif_palette.data(), 1024);
    return;
  }
  // Limited-range black is 16 in luma and 128 in both chroma planes. Rows are stepped by linesize,
  // which may be larger than the width.
  for (int p = 0; p < 3; ++p) {
    const int h = p ? frame->height >> chroma_shift : frame->height;
    const int w = p ? frame->width >> chroma_shift : frame->width;
    for (int y = 0; y < h; ++y)
      std::memset(frame->data[p] + ptrdiff_t(y) * frame->linesize[p], p ? 128 : 16, size_t(w));
  }
}

// The palette grows over the whole run and an entry given out here is not changed afterwards, so
// indexes in earlier frames keep their colour. Once 256 are taken, a new colour gets the entry
// with the least squared RGB distance, the lowest index on a tie.
uint8_t VideoWriter::Impl::gif_entry(uint32_t colour) {
  for (int i = 0; i < gif_colours; ++i)
    if (gif_palette[size_t(i)] == colour) return uint8_t(i);
  if (gif_colours < 256) {
    gif_palette[size_t(gif_colours)] = colour;
    return uint8_t(gif_colours++);
  }
  int best = 0;
  int64_t best_d = INT64_MAX;
  for (int i = 0; i < 256; ++i) {
    int64_t d = 0;
    // The three colour bytes only; the top byte is the alpha that convert_indexed sets to FF
    // throughout.
    for (int shift = 0; shift < 24; shift += 8) {
      const int64_t c = int64_t((colour >> shift) & 0xFF) - int64_t((gif_palette[size_t(i)] >> shift) & 0xFF);
      d += c * c;
    }
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return uint8_t(best);
}

void VideoWriter::Impl::convert_indexed() {
  // Only DAC entries that some pixel uses may claim a palette entry; otherwise colours that are
  // not on screen would use up the 256.
  bool used[256] = {};
  const size_t pixels = size_t(shown_width()) * kSourceHeight;
  for (size_t i = 0; i < pixels; ++i) used[shown[i]] = true;
  uint8_t remap[256] = {};
  for (int e = 0; e < 256; ++e)
    if (used[e])
      remap[e] = gif_entry(0xFF000000u | uint32_t(pc::dac_to_8bit(shown_dac[size_t(e) * 3])) << 16 |
                           uint32_t(pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 1])) << 8 |
                           pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 2]));
  for (size_t i = 0; i < pixels; ++i) planes[0][i] = remap[shown[i]];
  // Copied after the remapping, since gif_entry may just have added colours.
  std::memcpy(frame->data[1], gif_palette.data(), 1024);
  uint8_t* dst = frame->data[0] + ptrdiff_t(place.y) * frame->linesize[0] + place.x;
  scale_plane(planes[0].data(), shown_width(), across(false), down(false), dst, frame->linesize[0]);
}

void VideoWriter::Impl::convert() {
  // Clones made by write_frame share this buffer. Without a buffer of its own here, the new
  // picture would overwrite frames still waiting.
  if (av_frame_make_writable(frame) < 0) throw std::runtime_error("out of memory for " + options.path);
  if (shown_kind == Shown::black) {
    paint_black();
    return;
  }
  if (indexed) {
    convert_indexed();
    return;
  }
  static const YuvMatrix m;
  // The colour arithmetic is done once for each DAC entry, and each pixel is then three lookups.
  uint8_t lut[3][256];
  for (int e = 0; e < 256; ++e) {
    const int32_t r = pc::dac_to_8bit(shown_dac[size_t(e) * 3]),
                  g = pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 1]),
                  b = pc::dac_to_8bit(shown_dac[size_t(e) * 3 + 2]);
    // 32768 is one half in 16.16, so the shift rounds to nearest. For white the luma weights add
    // up to 56284; times 255 and shifted that is 219, giving 235.
    lut[0][e] = clamp8(16 + ((m.y[0] * r + m.y[1] * g + m.y[2] * b + 32768) >> 16));
    lut[1][e] = clamp8(128 + ((m.u[0] * r + m.u[1] * g + m.u[2] * b + 32768) >> 16));
    lut[2][e] = clamp8(128 + ((m.v[0] * r + m.v[1] * g + m.v[2] * b + 32768) >> 16));
  }
  const size_t pixels = size_t(shown_width()) * kSourceHeight;
  for (size_t i = 0; i < pixels; ++i) {
    planes[0][i] = lut[0][shown[i]];
    planes[1][i] = lut[1][shown[i]];
    planes[2][i] = lut[2][shown[i]];
  }
  const bool letterboxed = place.width != frame->width || place.height != frame->height;
  if (letterboxed) paint_black();
  for (int p = 0; p < 3; ++p) {
    // The picture's offset shrinks with the chroma planes: with a shift of 1, an x of 160 in luma
    // is 80 in chroma.
    const int shift = p ? chroma_shift : 0;
    uint8_t* dst = frame->data[p] + ptrdiff_t(place.y >> shift) * frame->linesize[p] + (place.x >> shift);
    scale_plane(planes[p].data(), shown_width(), across(p != 0), down(p != 0), dst, frame->linesize[p]);
  }
}

void VideoWriter::Impl::write_frame() {
  // Another process encodes this frame (the segments' processes for the recording's, the
  // others' for a segment's): it is only counted.
  if (role == Role::mux ||
      (role == Role::segment && (next_frame < options.segment_begin || next_frame >= options.segment_end))) {
    ++next_frame;
    return;
  }
  // Conversion waits until a frame is due. Screens replaced before that cost none, and a screen
  // that stays for several frames is converted once.
  if (!converted) {
    convert();
    converted = true;
  }
  // Counted from first_frame even in a segment's process, not from the segment's own beginning.
  frame->pts = int64_t(next_frame - first_frame);
  AVFrame* copy = av_frame_clone(frame);  // shares the picture until it is next changed
  if (!copy) throw std::runtime_error("out of memory for " + options.path);
  // Indexed frames are kept in `held` rather than submitted here, as later pictures can still add
  // to the palette.
  if (indexed) {
    held.push_back(copy);
  } else {
    submit(copy, false);
  }
  ++next_frame;
  ++frames_written;
  if (progress) show_progress(false);
}

// Strictly before t_us: a frame due at exactly that time is left for the picture that starts then.
void VideoWriter::Impl::frames_until(uint64_t t_us) {
  while (frame_time_us(next_frame) < t_us) write_frame();
}

void VideoWriter::Impl::picture(uint64_t n, const pc::VgaModel& card) {
  if (failed || finished) return;
  // Must come before anything below changes `shown`: the frames due before this retrace still show
  // the previous picture.
  frames_until(pc::retrace_start_us(n));
  // Pictures that no frame of this process shows are not looked at: the recording's process
  // shows none; a segment's, none after its end nor one that the next retrace replaces before
  // the segment's first frame.
  if (role == Role::mux) return;
  if (role == Role::segment && (next_frame >= options.segment_end ||
                                pc::retrace_start_us(n + 1) <= frame_time_us(options.segment_begin)))
    return;
  const bool text = card.mode == pc::VideoMode::text;
  // The cursor and the text's change count enter the state in text mode only, so that neither
  // causes a new scan of a graphics screen.
  const bool lit = text && pc::cursor_lit(n);
  const CardState now{card.memory_writes, card.latched_start,           card.mode, card.seq, card.crtc,
                      card.dac,           text ? card.text.changes : 0, lit};
  if (now == card_state) return;
  card_state = now;
  if (text) {
    show_text(card.text, lit);
    return;
  }
  // A changed state need not mean a changed picture, so the scan goes into a second buffer and is
  // compared first. The DAC is compared too: a palette fade changes the colours while the indexes
  // stay the same.
  card.scan_out_indexes(scanned.data());
  const size_t bytes = size_t(kSourceWidth) * kSourceHeight;
  if (shown_kind == Shown::graphics && std::memcmp(scanned.data(), shown.data(), bytes) == 0 &&
      card.dac == shown_dac)
    return;
  shown_kind = Shown::graphics;
  // Swapping avoids a copy; the old picture left in `scanned` is overwritten by the next scan.
  shown.swap(scanned);
  shown_dac = card.dac;
  converted = false;
}

void VideoWriter::Impl::show_text(const pc::TextScreen& screen, bool lit) {
  screen.render(scanned.data(), lit);
  if (shown_kind == Shown::text && scanned == shown) return;
  shown_kind = Shown::text;
  shown.swap(scanned);
  // Text has a fixed palette, put at the start of the DAC with the rest zeroed. That is why the
  // comparison above needs the indexes only.
  shown_dac.fill(0);
  std::copy(pc::kTextPalette.begin(), pc::kTextPalette.end(), shown_dac.begin());
  converted = false;
}

// Returns the time at which the video ends: unchanged outside text mode, otherwise later by the
// hold. During the hold only the cursor goes on blinking. Frames between the last retrace and the
// returned time are not written here.
uint64_t VideoWriter::Impl::hold_last_screen(uint64_t end_us, const pc::VgaModel& card) {
  if (card.mode != pc::VideoMode::text) return end_us;
  const pc::TextScreen screen = card.text;
  const uint64_t until = end_us + kLastScreenHoldUs;
  for (uint64_t n = pc::retraces_begun(end_us) + 1; pc::retrace_start_us(n) < until; ++n) {
    frames_until(pc::retrace_start_us(n));
    show_text(screen, pc::cursor_lit(n));
  }
  return until;
}

}  // namespace sim
