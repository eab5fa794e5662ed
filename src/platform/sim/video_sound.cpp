// The card's sound, resampled to the stream's rate, into the audio encoder in its frame size.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>

namespace sim {

// The fifo must already hold `samples` samples; both callers check its size first. Timestamps
// simply count the samples encoded, and submit takes over the frame.
void VideoWriter::Impl::encode_audio(int samples) {
  AVFrame* f = av_frame_alloc();
  if (!f) throw std::runtime_error("out of memory for " + options.path);
  f->nb_samples = samples;
  f->format = audio->sample_fmt;
  f->sample_rate = audio->sample_rate;
  if (av_channel_layout_copy(&f->ch_layout, &audio->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    throw std::runtime_error("out of memory for " + options.path);
  }
  av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), samples);
  f->pts = audio_pts;
  audio_pts += samples;
  submit(f, true);
}

void VideoWriter::Impl::reserve_converted(int samples) {
  if (samples <= convert_capacity) return;
  // One allocation holds the planes, with its address in the first pointer, so freeing that one
  // releases them all.
  if (!convert_planes.empty()) av_freep(&convert_planes[0]);
  convert_planes.assign(2, nullptr);
  if (av_samples_alloc(convert_planes.data(), nullptr, 2, samples, audio->sample_fmt, 0) < 0)
    throw std::runtime_error("out of memory for " + options.path);
  convert_capacity = samples;
}

void VideoWriter::Impl::feed(const int16_t* data, size_t count) {
  if (fed_frames < first_sound) {  // before --video-from
    // Sound ahead of the file's start is counted but not converted, so fed_frames keeps its
    // meaning as a position since time 0.
    const size_t skip = size_t(std::min<uint64_t>(count, first_sound - fed_frames));
    fed_frames += skip;
    count -= skip;
    if (data) data += skip * 2;
  }
  while (count > 0) {
    // The silence buffer holds 8192 stereo frames. Limiting each step to that lets it stand in for
    // a gap of any length.
    const size_t chunk = std::min(count, silence.size() / 2);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(data ? data : silence.data());
    reserve_converted(swr_get_out_samples(resampler, int(chunk)));
    const int got = swr_convert(resampler, convert_planes.data(), convert_capacity, &in, int(chunk));
    if (got < 0) throw std::runtime_error("cannot convert the sound for " + options.path);
    av_audio_fifo_write(fifo, reinterpret_cast<void**>(convert_planes.data()), got);
    // Some encoders fix no frame size and report 0; 1024 is used for them. What does not fill a
    // frame waits in the fifo for the next call or for finish.
    const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
    while (av_audio_fifo_size(fifo) >= size) encode_audio(size);
    fed_frames += chunk;
    count -= chunk;
    if (data) data += chunk * 2;
  }
}

void VideoWriter::Impl::sound(uint64_t at_frame, uint32_t rate, const void* bytes, size_t count,
                              size_t silence_bytes) {
  if (failed || finished || rate == 0 || !audio) return;
  if (rate != in_rate) {  // the card was opened again at another rate: the time so far in the old one
    // Positions are converted through time: 88200 frames at 44100 Hz are 2 s, which becomes 44100
    // at 22050 Hz. It must happen before in_rate changes, and first_sound has to follow into the
    // new unit.
    const uint64_t t_us = fed_frames * 1000000 / in_rate;
    open_resampler(rate);
    fed_frames = t_us * rate / 1000000;
    first_sound = frame_time_us(first_frame) * rate / 1000000;
  }
  if (at_frame > fed_frames) feed(nullptr, size_t(at_frame - fed_frames));  // the card was closed
  const int16_t* samples = static_cast<const int16_t*>(bytes);
  // A frame is 4 bytes, two 16-bit samples.
  size_t frames = count / 4, quiet = silence_bytes / 4;
  // what overlaps sound already written (a reopened card's first frame rounded down) is dropped
  if (at_frame < fed_frames) {
    // The overlap is taken from the sound first and then from the silence. If 10 frames are
    // already written, 6 frames of sound go entirely and the silence loses 4.
    const uint64_t skip = fed_frames - at_frame;
    const size_t from_sound = size_t(std::min<uint64_t>(skip, frames));
    samples += from_sound * 2;
    frames -= from_sound;
    quiet -= size_t(std::min<uint64_t>(skip - from_sound, quiet));
  }
  if (frames) feed(samples, frames);
  if (quiet) feed(nullptr, quiet);
}

}  // namespace sim
