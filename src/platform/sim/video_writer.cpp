// The end of a recording (the last frames, the encoders' tails, the file's end), the progress
// line, and VideoWriter over its parts.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {

// The order matters: remaining pictures and sound are submitted, the encoding thread is stopped,
// its result is read, the segments are cleaned up, and last the trailer is written and the file
// closed. Only the first failure's message is kept, and a repeated call returns the first call's
// result.
bool VideoWriter::Impl::finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error) {
  if (finished) {
    error = failure;
    return !failed;
  }
  finished = true;
  try {
    if (!failed) {
      // The held screen moves the end later, so the sound below is padded with silence to the same
      // moment.
      if (ended_on) end_us = hold_last_screen(end_us, *ended_on);
      frames_until(end_us);
      if (next_frame == first_frame) {
        failed = true;
        failure = "nothing was recorded in " + options.path + ": the run ended before --video-from";
      }
    }
    for (size_t i = 0; i < held.size() && !failed; ++i) {
      // The palette is complete only now that all pictures have been seen, so each held frame gets
      // it here: 256 entries of 4 bytes.
      std::memcpy(held[i]->data[1], gif_palette.data(), 1024);
      AVFrame* f = held[i];
      // submit owns the frame from here on, so the list must let go of it first.
      held[i] = nullptr;
      submit(f, false);
    }
    if (!failed && audio) {
      const uint64_t due = end_us * in_rate / 1000000;
      if (due > fed_frames) feed(nullptr, size_t(due - fed_frames));
      // the resampler's tail, then exactly the run's length of sound
      reserve_converted(16384);
      while (true) {
        uint8_t** out = convert_planes.data();
        // Null input asks the resampler for what it still holds; it is called until nothing more
        // comes.
        const int got = swr_convert(resampler, out, convert_capacity, nullptr, 0);
        if (got <= 0) break;
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got);
      }
      const uint64_t start_us = frame_time_us(first_frame);
      // The length counts from the file's first frame: an end at 5 s and a start at 2 s give
      // 144000 samples at 48000 Hz. The maximum keeps the unsigned subtraction from wrapping when
      // the end lies before the start.
      const int64_t total =
          int64_t((std::max(end_us, start_us) - start_us) * uint64_t(audio->sample_rate) / 1000000);
      const int64_t have = audio_pts + av_audio_fifo_size(fifo);
      // Samples already submitted cannot be taken back, so no more than the fifo's contents is
      // dropped.
      if (have > total)
        av_audio_fifo_drain(fifo, int(std::min<int64_t>(have - total, av_audio_fifo_size(fifo))));
      const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
      while (av_audio_fifo_size(fifo) > 0) encode_audio(std::min(size, av_audio_fifo_size(fifo)));
    }
  } catch (const RecordingFailed&) {
  }
  // Reached after a RecordingFailed too. The encoder's error fields are read only after this call.
  stop_encoder();
  if (encoder_failed && !failed) {
    failed = true;
    failure = encoder_message.empty() ? "writing " + options.path + " failed: " + av_error(encoder_error)
                                      : "recording " + options.path + " failed: " + encoder_message;
    failure += "; the recording ends there";
  }
  // every segment's frames written, and the run's frames no more and no fewer
  if (!failed && role == Role::mux && frames_written != next_frame - first_frame) {
    failed = true;
    failure = "recording " + options.path + " failed: the segments hold " + std::to_string(frames_written) +
              " frames of the run's " + std::to_string(next_frame - first_frame);
  }
  // After success this finds nothing to do; after a failure it ends the processes that are still
  // running.
  stop_segments();
  if (progress) show_progress(true);
  // After a failure the end is still tried: a disk with room again gets a whole file.
  if (header_written) {
    const int r = av_write_trailer(format);
    if (r < 0 && !failed) {
      failed = true;
      failure = "writing " + options.path + " failed: " + av_error(r);
    }
  }
  // Closing writes out what is still buffered, so a full disk may show only here.
  if (format->pb) {
    const int r = avio_closep(&format->pb);
    if (r < 0 && !failed) {
      failed = true;
      failure = "writing " + options.path + " failed: " + av_error(r);
    }
  }
  error = failure;
  return !failed;
}

void VideoWriter::Impl::show_progress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  // At most four updates a second, except for the last one, which is always shown.
  if (!last && now - last_progress < std::chrono::milliseconds(250)) return;
  last_progress = now;
  const double wall_s = std::chrono::duration<double>(now - started).count();
  // The time is counted from the run's start and not the file's, to match run_length_us: 2.5 s of
  // a 10 s run shows 25 %.
  const double virtual_s = double(frame_time_us(first_frame + frames_written)) / 1e6;
  char share[32] = "";
  if (options.run_length_us > 0)
    std::snprintf(share, sizeof share, " (%.0f %%)",
                  std::min(100.0, 100.0 * virtual_s * 1e6 / double(options.run_length_us)));
  char line[160];
  const int n = std::snprintf(line, sizeof line,
                              "\rquillmar-sim: recording %" PRIu64 " frames, %.1f s%s, %.1fx real time",
                              frames_written, virtual_s, share, wall_s > 0 ? virtual_s / wall_s : 0.0);
  std::fwrite(line, 1, size_t(std::max(n, 0)), stderr);
  // The line is redrawn over itself after a carriage return, and the spaces cover the end of a
  // slightly longer one.
  std::fputs(last ? "\n" : "   ", stderr);
  std::fflush(stderr);
}

// If open throws, impl_ is already built and is destroyed, so Impl's destructor runs even though
// VideoWriter's does not.
VideoWriter::VideoWriter(const VideoOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->open(options);
}
// Defined here because unique_ptr needs the complete Impl to delete it, and the public header only
// declares that type.
VideoWriter::~VideoWriter() = default;

void VideoWriter::picture(uint64_t n, const pc::VgaModel& card) { impl_->picture(n, card); }
void VideoWriter::sound(uint64_t first_frame, uint32_t rate_hz, const void* bytes, size_t count,
                        size_t silence_bytes) {
  impl_->sound(first_frame, rate_hz, bytes, count, silence_bytes);
}
bool VideoWriter::finish(uint64_t end_us, const pc::VgaModel* ended_on, std::string& error) {
  return impl_->finish(end_us, ended_on, error);
}
uint64_t VideoWriter::frames_written() const { return impl_->frames_written; }

}  // namespace sim
