// Audio decoding through FFmpeg's libraries: the MP4 demuxer and the AAC decoder only, over
// the file through our own buffered reader, and libswresample for the rate change.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>

#include "quilo/base/error.hpp"
#include "quilo/ingest/media/audio.hpp"
#include "quilo/log/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quilo::ingest::media {
namespace {
constexpr std::string_view kLogTarget = "quilo_ingest::media::audio";

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr int kResampleChunk = 4096;
constexpr const char* kUnsupported =
    "This video has no captions, and its audio is in a format Quilo can't transcribe yet.";

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int read_file(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<std::FILE*>(opaque);
  std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
  if (n > 0) return static_cast<int>(n);
  return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  if (whence & AVSEEK_SIZE) {
    long here = std::ftell(file);
    if (std::fseek(file, 0, SEEK_END) != 0) return AVERROR(EIO);
    long size = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return size;
  }
  whence &= ~AVSEEK_FORCE;
  if (std::fseek(file, static_cast<long>(offset), whence) != 0) return AVERROR(EIO);
  return std::ftell(file);
}

// Whether a decoder's error is about the packet's data. The decoder answers damaged data
// with assorted codes (not only "invalid data"), so every code counts but the ones that say
// the decoder itself cannot go on.
bool is_malformed_data(int code) {
  return code != AVERROR(ENOMEM) && code != AVERROR(EINVAL) && code != AVERROR_BUG;
}

// One sample of any packed or planar format as a float in -1 to 1.
float sample_at(const AVFrame* frame, AVSampleFormat format, int channel, int index, int channels) {
  const bool planar = av_sample_fmt_is_planar(format);
  const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
  const int at = planar ? index : index * channels + channel;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return static_cast<float>(base[at]) / 128.0f - 1.0f;
    case AV_SAMPLE_FMT_S16:
      return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[at]) /
                                2147483648.0);
    case AV_SAMPLE_FMT_S64:
      return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[at]) /
                                9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[at];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
    default: return 0.0f;
  }
}

// The libraries' messages go to our log: their errors as warnings, their warnings as
// information, the rest nowhere.
void route_library_log(void* object, int level, const char* format, std::va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  constexpr std::string_view kLogTarget = "ffmpeg";
  if (level <= AV_LOG_ERROR) QLOG_WARN("{}", text);
  else QLOG_INFO("{}", text);
}

}  // namespace

core::CoreError unsupported_audio(std::string_view detail) {
  QLOG_WARN("audio not supported: {}", detail);
  return core::CoreError::unreadable(kUnsupported);
}

struct AudioStream::Impl {
  std::FILE* file = nullptr;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int track = -1;
  bool total_known = false;
  std::uint64_t total_samples = 0;
  std::vector<float> pending;
  bool finished = false;
  bool decoder_drained = false;

  // The resampler, present when the track's rate is not 16 kHz. This one aligns its output
  // with its input (no leading frames of filter delay), so `delay_left` starts at 0; the
  // count of frames kept is capped so the output never runs ahead of the input.
  SwrContext* resampler = nullptr;
  std::vector<float> input_queue;
  std::uint32_t input_rate = 0;
  std::uint64_t delay_left = 0;
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
  std::vector<float> resampled;
  std::vector<float> mono;  // one frame mixed down

  ~Impl() {
    swr_free(&resampler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);  // leaves our own reader alone
    if (io) {
      av_freep(static_cast<void*>(&io->buffer));
      avio_context_free(&io);
    }
    if (file) std::fclose(file);
  }

  std::uint64_t allowed_total() const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_in) * kSpeechRate / input_rate);
  }

  // Keeps what the resampler gave, within the cap.
  void keep_resampled(int count) {
    std::size_t skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(delay_left, static_cast<std::uint64_t>(count)));
    delay_left -= skip;
    std::uint64_t target = allowed_total();
    std::uint64_t allowed = target > frames_out ? target - frames_out : 0;
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(allowed, static_cast<std::size_t>(count) - skip));
    pending.insert(pending.end(), resampled.begin() + static_cast<std::ptrdiff_t>(skip),
                   resampled.begin() + static_cast<std::ptrdiff_t>(skip + take));
    frames_out += take;
  }

  // Runs the resampler over `count` frames (none: drain its buffer); the number it gave.
  [[nodiscard]] core::Result<int> resample(const float* input, int count) {
    int room = swr_get_out_samples(resampler, count);
    if (room < 0) return std::unexpected(core::CoreError::invalid("audio resampler: " + av_error_text(room)));
    resampled.resize(static_cast<std::size_t>(std::max(room, 1)));
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(resampled.data());
    const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(input);
    int got = swr_convert(resampler, &out, room, input ? &in : nullptr, input ? count : 0);
    if (got < 0) return std::unexpected(core::CoreError::invalid("audio resampler: " + av_error_text(got)));
    return got;
  }

  [[nodiscard]] core::Result<void> push_mono(const float* samples, std::size_t count) {
    if (!resampler) {
      pending.insert(pending.end(), samples, samples + count);
      return {};
    }
    input_queue.insert(input_queue.end(), samples, samples + count);
    frames_in += count;
    std::size_t used = 0;
    while (input_queue.size() - used >= static_cast<std::size_t>(kResampleChunk)) {
      auto got = resample(input_queue.data() + used, kResampleChunk);
      if (!got) return std::unexpected(got.error());
      keep_resampled(*got);
      used += kResampleChunk;
    }
    input_queue.erase(input_queue.begin(), input_queue.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
  }

  [[nodiscard]] core::Result<void> take_frame() {
    const int channels = std::max(frame->ch_layout.nb_channels, 1);
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const std::size_t count = static_cast<std::size_t>(std::max(frame->nb_samples, 0));
    mono.assign(count, 0.0f);
    if (format == AV_SAMPLE_FMT_FLTP) {
      // What the AAC decoder gives: one plane of floats per channel.
      for (int c = 0; c < channels; ++c) {
        const float* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
        for (std::size_t i = 0; i < count; ++i) mono[i] += plane[i];
      }
    } else {
      for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
          mono[i] += sample_at(frame, format, c, static_cast<int>(i), channels);
    }
    if (channels > 1)
      for (float& m : mono) m /= static_cast<float>(channels);
    return push_mono(mono.data(), mono.size());
  }

  // Takes every frame the decoder has ready.
  [[nodiscard]] core::Result<void> receive_frames() {
    while (true) {
      int rc = avcodec_receive_frame(decoder, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0 && !is_malformed_data(rc))
        return std::unexpected(
            core::CoreError::invalid("the video's audio didn't decode: " + av_error_text(rc)));
      if (rc < 0) continue;  // a malformed packet: skipped
      auto taken = take_frame();
      av_frame_unref(frame);
      if (!taken) return taken;
    }
  }
};

AudioStream::AudioStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioStream::AudioStream(AudioStream&&) noexcept = default;
AudioStream& AudioStream::operator=(AudioStream&&) noexcept = default;
AudioStream::~AudioStream() = default;

bool AudioStream::total_known() const { return impl_->total_known; }
std::uint64_t AudioStream::total_samples() const { return impl_->total_samples; }
bool AudioStream::finished() const { return impl_->finished; }
std::vector<float>& AudioStream::pending() { return impl_->pending; }

core::Result<void> AudioStream::decode_next() {
  Impl& s = *impl_;
  if (s.finished) return {};
  int rc = av_read_frame(s.format, s.packet);
  if (rc == AVERROR_EOF || rc == AVERROR(EPIPE)) {
    // The end: whatever the decoder still holds, then the resampler's tail.
    if (!s.decoder_drained) {
      s.decoder_drained = true;
      avcodec_send_packet(s.decoder, nullptr);
      QUILO_TRY_VOID(s.receive_frames());
    }
    return finish();
  }
  if (rc < 0)
    return std::unexpected(core::CoreError::invalid("the video's audio didn't read: " + av_error_text(rc)));
  struct Unref {
    AVPacket* p;
    ~Unref() { av_packet_unref(p); }
  } unref{s.packet};
  if (s.packet->stream_index != s.track) return {};
  rc = avcodec_send_packet(s.decoder, s.packet);
  if (rc < 0 && rc != AVERROR(EAGAIN)) {
    if (is_malformed_data(rc)) return {};  // a malformed packet: skipped
    return std::unexpected(core::CoreError::invalid("the video's audio didn't decode: " + av_error_text(rc)));
  }
  return s.receive_frames();
}

core::Result<void> AudioStream::finish() {
  Impl& s = *impl_;
  if (s.finished) return {};
  s.finished = true;
  if (!s.resampler) return {};
  if (!s.input_queue.empty()) {
    auto got = s.resample(s.input_queue.data(), static_cast<int>(s.input_queue.size()));
    if (!got) return std::unexpected(got.error());
    s.keep_resampled(*got);
    s.input_queue.clear();
  }
  while (s.frames_out < s.allowed_total()) {
    auto got = s.resample(nullptr, 0);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    s.keep_resampled(*got);
  }
  return {};
}

core::Result<AudioStream> open_audio_stream(const std::filesystem::path& path) {
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(route_library_log); });
  auto impl = std::make_unique<AudioStream::Impl>();
  AudioStream::Impl& s = *impl;
  errno = 0;
  s.file = std::fopen(path.c_str(), "rb");
  if (!s.file)
    return std::unexpected(
        core::CoreError::from_io(std::error_code(errno ? errno : EIO, std::generic_category())));

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBuffer));
  if (!buffer) return std::unexpected(core::CoreError::invalid("out of memory for the audio reader"));
  s.io = avio_alloc_context(buffer, static_cast<int>(kReadBuffer), 0, s.file, read_file, nullptr, seek_file);
  if (!s.io) {
    av_free(buffer);
    return std::unexpected(core::CoreError::invalid("out of memory for the audio reader"));
  }
  s.format = avformat_alloc_context();
  if (!s.format) return std::unexpected(core::CoreError::invalid("out of memory for the audio reader"));
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the MP4 family is read: no other demuxer sees the file, not even to probe it.
  const AVInputFormat* mp4 = av_find_input_format("mp4");
  int rc = avformat_open_input(&s.format, nullptr, mp4, nullptr);
  if (rc < 0) {
    // On failure the library freed the format context (not our reader).
    s.format = nullptr;
    return std::unexpected(unsupported_audio(av_error_text(rc)));
  }

  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    const AVCodecParameters* p = s.format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
      s.track = static_cast<int>(i);
      break;
    }
  }
  if (s.track < 0) return std::unexpected(core::CoreError::unreadable(kUnsupported));
  AVStream* stream = s.format->streams[s.track];
  const AVCodecParameters* params = stream->codecpar;
  if (params->sample_rate <= 0) return std::unexpected(core::CoreError::unreadable(kUnsupported));

  if (params->codec_id != AV_CODEC_ID_AAC)
    return std::unexpected(
        unsupported_audio(std::string("no decoder for ") + avcodec_get_name(params->codec_id)));
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (!codec) return std::unexpected(unsupported_audio("no AAC decoder"));
  s.decoder = avcodec_alloc_context3(codec);
  if (!s.decoder) return std::unexpected(unsupported_audio("no decoder context"));
  rc = avcodec_parameters_to_context(s.decoder, params);
  if (rc >= 0) {
    s.decoder->thread_count = 1;
    rc = avcodec_open2(s.decoder, codec, nullptr);
  }
  if (rc < 0) return std::unexpected(unsupported_audio(av_error_text(rc)));
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.packet || !s.frame)
    return std::unexpected(core::CoreError::invalid("out of memory for the audio decoder"));

  // The stated length, in the track's time base.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.den > 0) {
    double seconds = static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
    if (seconds > 0) {
      s.total_known = true;
      double samples = std::floor(seconds * kSpeechRate);
      s.total_samples =
          samples >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(samples);
    }
  }

  if (params->sample_rate != static_cast<int>(kSpeechRate)) {
    s.input_rate = static_cast<std::uint32_t>(params->sample_rate);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    rc = swr_alloc_set_opts2(&s.resampler, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, &mono, AV_SAMPLE_FMT_FLT,
                             params->sample_rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(s.resampler);
    if (rc < 0) return std::unexpected(core::CoreError::invalid("audio resampler: " + av_error_text(rc)));
    s.input_queue.reserve(2 * kResampleChunk);
  }
  return AudioStream(std::move(impl));
}

}  // namespace quilo::ingest::media
