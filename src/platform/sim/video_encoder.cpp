// The file and its encoders opened, and the encoding thread that the frames are handed to.
#include "platform/sim/video_writer_impl.h"

#include <algorithm>
#include <cstring>

namespace sim {

VideoWriter::Impl::~Impl() {
  stop_encoder();
  stop_segments();
  av_packet_free(&video_packet);
  for (Job& j : jobs) av_frame_free(&j.frame);
  for (AVFrame*& f : held) av_frame_free(&f);
  if (format && format->pb) avio_closep(&format->pb);
  avformat_free_context(format);
  avcodec_free_context(&video);
  avcodec_free_context(&audio);
  av_frame_free(&frame);
  av_packet_free(&packet);
  swr_free(&resampler);
  if (fifo) av_audio_fifo_free(fifo);
  if (!convert_planes.empty()) av_freep(&convert_planes[0]);
}

void VideoWriter::Impl::open(const VideoOptions& o) {
  options = o;
  role = o.segment_fd >= 0 ? Role::segment : o.segments.empty() ? Role::whole : Role::mux;
  av_log_set_level(AV_LOG_ERROR);  // the libraries' notes are not for the person recording
  container = container_for(o.path);
  if (!container) fail("--video " + o.path + ": no known container for that name");
  place = place_picture(o.width, o.height);
  chroma_shift = o.full_chroma ? 0 : 1;
  indexed = std::strcmp(container->muxer, "gif") == 0;
  if (indexed) gif_entry(0xFF000000u);  // entry 0: the black of text mode and of the borders
  const int up_w = kSourceWidth * place.upscale, up_h = kSourceHeight * place.upscale;
  luma_across = axis_map(kSourceWidth, up_w, place.width);
  luma_down = axis_map(kSourceHeight, up_h, place.height);
  // text mode: its own whole multiple of 640 x 400 that covers the area
  const int text_up = std::clamp(std::max((place.width + kTextWidth - 1) / kTextWidth,
                                          (place.height + kSourceHeight - 1) / kSourceHeight),
                                 1, kMaxUpscale);
  text_luma_across = axis_map(kTextWidth, kTextWidth * text_up, place.width);
  text_luma_down = axis_map(kSourceHeight, kSourceHeight * text_up, place.height);
  if (indexed) {  // nearest: the pixel whose area holds the destination pixel's centre
    for (AxisMap* m : {&luma_across, &luma_down, &text_luma_across, &text_luma_down}) {
      const int source = m == &luma_across        ? kSourceWidth
                         : m == &text_luma_across ? kTextWidth
                                                  : kSourceHeight;
      const int area = int(m->a.size());
      for (int i = 0; i < area; ++i) {
        m->a[size_t(i)] = m->b[size_t(i)] = uint16_t((2 * i + 1) * source / (2 * area));
        m->w[size_t(i)] = 0;
      }
    }
  }
  chroma_across = axis_map(kSourceWidth, up_w, place.width >> chroma_shift);
  chroma_down = axis_map(kSourceHeight, up_h, place.height >> chroma_shift);
  text_chroma_across = axis_map(kTextWidth, kTextWidth * text_up, place.width >> chroma_shift);
  text_chroma_down = axis_map(kSourceHeight, kSourceHeight * text_up, place.height >> chroma_shift);

  if (avformat_alloc_output_context2(&format, nullptr, container->muxer, nullptr) < 0 || !format)
    fail("--video " + o.path + ": cannot set up " + container->what);
  first_frame = video_first_frame(o);
  next_frame = first_frame;
  if (!container->audio_encoder && o.quality >= 0)
    fail("--video-quality does not apply to " + std::string(container->what));
  if (!container->audio_encoder && o.full_chroma)
    fail("--video-chroma 444: " + std::string(container->what) + " has 4:2:0 only");
  open_video();
  if (container->audio_encoder && role != Role::segment) open_audio();
  packet = av_packet_alloc();
  if (!packet) throw std::runtime_error("out of memory for " + o.path);
  if (role == Role::segment) {  // the packets go to the segment's file, the sound is the recording's
    segment_header();
    encoder = std::thread([this] { encode_jobs(); });
    started = last_progress = std::chrono::steady_clock::now();
    return;
  }
  if (role == Role::mux) {
    // The encoder gave the stream its parameter sets; the segments' processes encode the frames.
    video_time_base = video->time_base;
    avcodec_free_context(&video);
    video_packet = av_packet_alloc();
    if (!video_packet) throw std::runtime_error("out of memory for " + o.path);
  }

  // The file protocol only: the name is a file's, never a URL.
  AVDictionary* io_options = nullptr;
  av_dict_set(&io_options, "protocol_whitelist", "file", 0);
  const int r = avio_open2(&format->pb, ("file:" + o.path).c_str(), AVIO_FLAG_WRITE, nullptr, &io_options);
  av_dict_free(&io_options);
  if (r < 0) throw std::runtime_error("cannot create " + o.path + ": " + av_error(r));

  AVDictionary* mux_options = nullptr;
  // A fragment at each key frame: a recording cut short (a full disk) still plays up to its
  // last whole fragment.
  if (std::strcmp(container->muxer, "mp4") == 0)
    av_dict_set(&mux_options, "movflags", "+frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
  if (std::strcmp(container->muxer, "webp") == 0) av_dict_set(&mux_options, "loop", "0", 0);  // for ever
  const int h = avformat_write_header(format, &mux_options);
  av_dict_free(&mux_options);
  if (h < 0) throw std::runtime_error("cannot write " + o.path + ": " + av_error(h));
  header_written = true;
  encoder = std::thread([this] { encode_jobs(); });

  progress = o.progress;
  started = last_progress = std::chrono::steady_clock::now();
}

void VideoWriter::Impl::open_video() {
  const AVCodec* codec = avcodec_find_encoder_by_name(container->video_encoder);
  if (!codec) fail(std::string("this system's libavcodec has no ") + container->video_encoder + " encoder");
  video = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  if (!video || !frame) throw std::runtime_error("out of memory for " + options.path);
  video->width = options.width;
  video->height = options.height;
  video->pix_fmt = indexed ? AV_PIX_FMT_PAL8 : options.full_chroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  video->time_base = AVRational{int(options.fps_den), int(options.fps_num)};
  video->framerate = AVRational{int(options.fps_num), int(options.fps_den)};
  video->sample_aspect_ratio = AVRational{1, 1};
  // a key frame every two seconds: where a player can seek to, and the fragments' length
  video->gop_size = int(video_key_interval(options));
  video->color_range = AVCOL_RANGE_MPEG;
  video->colorspace = AVCOL_SPC_BT709;
  video->color_primaries = AVCOL_PRI_BT709;
  video->color_trc = AVCOL_TRC_BT709;
  // A thread for each 150,000 pixels, six at most: more wake each other more than they gain on
  // this picture (the whole disk took longer with libx264's own choice of 22 on 15 cores, and
  // four times the system time), and a small frame is done sooner than it is handed over.
  // With --video-jobs each segment's encoder has its share of the cores.
  const int for_size = std::clamp(options.width * options.height / 150000, 1, 6);
  video->thread_count = options.threads > 0
                            ? options.threads
                            : std::min(for_size, int(std::max(1u, std::thread::hardware_concurrency())));
  if (format->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (std::strcmp(container->video_encoder, "libx264") == 0) {
    // Pixel art keeps its edges at CRF 18; "veryfast" records the whole disk several times
    // faster than it plays.
    av_opt_set(video->priv_data, "preset", "veryfast", 0);
    av_opt_set_double(video->priv_data, "crf", options.quality >= 0 ? options.quality : 18, 0);
    // No lookahead thread: libx264's own hands the pictures it is done with back to the
    // encoder's pool without a lock, while the encoding call takes from that pool, and now and
    // then a picture is lost (2 MB at 640 x 480) or its count of users goes wrong. Without it
    // the lookahead runs in the encoding call and the frame threads still share the work; the
    // file comes out byte for byte as it did with the thread.
    av_opt_set(video->priv_data, "x264-params", "sync-lookahead=0", 0);
  } else if (std::strcmp(container->video_encoder, "libwebp_anim") == 0) {
    av_opt_set_double(video->priv_data, "quality", 80, 0);
  } else {
    av_opt_set(video->priv_data, "deadline", "realtime", 0);
    av_opt_set_int(video->priv_data, "cpu-used", 8, 0);
    av_opt_set_int(video->priv_data, "row-mt", 1, 0);
    av_opt_set_int(video->priv_data, "crf", options.quality >= 0 ? options.quality : 24, 0);
    video->bit_rate = 0;
  }
  const int r = avcodec_open2(video, codec, nullptr);
  if (r < 0)
    fail(std::string("--video ") + options.path + ": the " + container->video_encoder + " encoder refuses " +
         std::to_string(options.width) + "x" + std::to_string(options.height) +
         " at this frame rate: " + av_error(r));
  video_stream = avformat_new_stream(format, nullptr);
  if (!video_stream) throw std::runtime_error("out of memory for " + options.path);
  video_stream->time_base = video->time_base;
  video_stream->avg_frame_rate = video->framerate;
  video_stream->sample_aspect_ratio = video->sample_aspect_ratio;
  avcodec_parameters_from_context(video_stream->codecpar, video);

  frame->format = video->pix_fmt;
  frame->width = video->width;
  frame->height = video->height;
  frame->color_range = video->color_range;
  frame->colorspace = video->colorspace;
  if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("out of memory for " + options.path);
  paint_black();
}

void VideoWriter::Impl::open_audio() {
  const AVCodec* codec = avcodec_find_encoder_by_name(container->audio_encoder);
  if (!codec) fail(std::string("this system's libavcodec has no ") + container->audio_encoder + " encoder");
  audio = avcodec_alloc_context3(codec);
  if (!audio) throw std::runtime_error("out of memory for " + options.path);
  // Opus runs at 48 kHz only; AAC takes the card's 44.1 kHz as it is.
  audio->sample_rate = std::strcmp(container->audio_encoder, "libopus") == 0 ? 48000 : 44100;
  audio->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&audio->ch_layout, &stereo);
  audio->bit_rate = 192000;
  audio->time_base = AVRational{1, audio->sample_rate};
  if (format->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int r = avcodec_open2(audio, codec, nullptr);
  if (r < 0)
    fail(std::string("--video ") + options.path + ": the " + container->audio_encoder +
         " encoder cannot be opened: " + av_error(r));
  audio_stream = avformat_new_stream(format, nullptr);
  if (!audio_stream) throw std::runtime_error("out of memory for " + options.path);
  audio_stream->time_base = audio->time_base;
  avcodec_parameters_from_context(audio_stream->codecpar, audio);
  fifo = av_audio_fifo_alloc(audio->sample_fmt, 2, std::max(audio->frame_size, 1024) * 4);
  if (!fifo) throw std::runtime_error("out of memory for " + options.path);
  open_resampler(in_rate);
  first_sound = frame_time_us(first_frame) * in_rate / 1000000;
}

void VideoWriter::Impl::open_resampler(uint32_t rate) {
  swr_free(&resampler);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;  // the call takes it as non-const
  if (swr_alloc_set_opts2(&resampler, &audio->ch_layout, audio->sample_fmt, audio->sample_rate, &stereo,
                          AV_SAMPLE_FMT_S16, int(rate), 0, nullptr) < 0 ||
      swr_init(resampler) < 0)
    throw std::runtime_error("cannot convert the sound for " + options.path);
  in_rate = rate;
}

void VideoWriter::Impl::write_failed(int code) {
  failed = true;
  failure = encoder_message.empty() ? "writing " + options.path + " failed: " + av_error(code)
                                    : "recording " + options.path + " failed: " + encoder_message;
  failure += "; the recording ends there";
  throw RecordingFailed(failure);
}

void VideoWriter::Impl::submit(AVFrame* f, bool is_audio) {
  std::unique_lock<std::mutex> lock(mutex);
  room_ready.wait(lock, [this] { return jobs.size() < kQueuedFramesMax || encoder_failed; });
  if (encoder_failed) {
    lock.unlock();
    av_frame_free(&f);
    write_failed(encoder_error);
  }
  jobs.push_back({f, is_audio});
  work_ready.notify_one();
}

void VideoWriter::Impl::stop_encoder() {
  if (!encoder.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back({nullptr, false});
    work_ready.notify_one();
  }
  encoder.join();
}

bool VideoWriter::Impl::encode(AVCodecContext* ctx, AVStream* stream, AVFrame* f) {
  int r = avcodec_send_frame(ctx, f);
  while (r >= 0) {
    r = avcodec_receive_packet(ctx, packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) break;
    if (role == Role::segment) {
      const bool written = segment_packet(packet);
      av_packet_unref(packet);
      if (!written) return false;
      continue;
    }
    // the segments' pictures up to this sound, so that the muxer holds little of either
    if (role == Role::mux && !mux_video_until(packet->dts, ctx->time_base, false)) {
      av_packet_unref(packet);
      return false;
    }
    av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
    packet->stream_index = stream->index;
    r = av_interleaved_write_frame(format, packet);  // takes the packet's data
    if (r >= 0 && format->pb->error < 0) r = format->pb->error;
  }
  encoder_error = r;
  return false;
}

void VideoWriter::Impl::encode_jobs() {
  bool ok = true;
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      work_ready.wait(lock, [this] { return !jobs.empty(); });
      job = jobs.front();
      jobs.pop_front();
      room_ready.notify_one();
    }
    if (!job.frame) break;
    if (ok) ok = job.audio ? encode(audio, audio_stream, job.frame) : encode(video, video_stream, job.frame);
    av_frame_free(&job.frame);
    if (!ok && !encoder_failed) {
      std::lock_guard<std::mutex> lock(mutex);
      encoder_failed = true;
      room_ready.notify_all();
    }
  }
  // the encoders' last packets, the segments' last pictures
  if (ok && video) ok = encode(video, video_stream, nullptr);
  if (ok && audio) ok = encode(audio, audio_stream, nullptr);
  if (ok && role == Role::mux) ok = mux_video_until(0, AVRational{1, 1}, true);
  if (ok && role == Role::segment) ok = segment_end();
  if (!ok) encoder_failed = true;
}

}  // namespace sim
