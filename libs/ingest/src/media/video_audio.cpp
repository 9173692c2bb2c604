#include "quilo/ingest/media/video_audio.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "quilo/ingest/media/youtube.hpp"
#include "quilo/ingest/media/ytdlp_failure.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;
namespace {
using namespace std::chrono_literals;

constexpr std::string_view kAudioPrefix = "audio.";

// One video at a time is decoded and transcribed in the whole process.
std::mutex& transcription_lock() {
  static std::mutex lock;
  return lock;
}

[[nodiscard]] std::optional<double> known(std::optional<double> duration) {
  if (duration && std::isfinite(*duration) && *duration > 0) return duration;
  return std::nullopt;
}

// The downloaded audio: the first entry named "audio." that is not a partial download.
[[nodiscard]] std::optional<fs::path> find_audio_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kAudioPrefix) && !name.ends_with(".part") && !name.ends_with(".ytdl"))
      return it->path();
  }
  return std::nullopt;
}

struct RemoveAudioOnExit {
  const fs::path& folder;
  ~RemoveAudioOnExit() { remove_audio_files(folder); }
};

}  // namespace

std::vector<std::string> audio_arguments(const fs::path& helper_dir, std::string_view video_id,
                                         const fs::path& work_dir) {
  return {"--ignore-config",
          "--no-js-runtimes",
          "--no-playlist",
          "--no-update",
          "--no-warnings",
          "--no-progress",
          "--fixup",
          "never",
          "-f",
          "bestaudio[ext=m4a][acodec^=mp4a.40.2]/bestaudio[ext=m4a]/bestaudio",
          "--cache-dir",
          (helper_dir / "yt-dlp-cache").string(),
          "-o",
          (work_dir / "audio.%(ext)s").string(),
          "--",
          youtube_watch_address(video_id)};
}

std::chrono::nanoseconds audio_download_limit(std::optional<double> duration_seconds) {
  std::chrono::nanoseconds limit = 180s;
  if (auto d = known(duration_seconds))
    limit += std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(*d / 2, kMaxTranscribedSeconds)));
  return limit;
}

void remove_audio_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(kAudioPrefix)) doomed.push_back(it->path());
  for (const auto& p : doomed) {
    std::error_code ignored;
    if (!fs::is_directory(fs::symlink_status(p, ignored))) fs::remove(p, ignored);
  }
}

Cancellable<Transcript> download_and_transcribe(const fs::path& ytdlp, const fs::path& helper_dir,
                                                std::string_view video_id, const fs::path& work_dir,
                                                const VideoInfo& details, Transcriber& transcriber,
                                                std::chrono::nanoseconds retry_delay,
                                                const ProgressFn& progress, const CancelProbe& cancelled) {
  const std::optional<double> duration = known(details.duration);
  if (duration && *duration > kMaxTranscribedSeconds)
    return std::unexpected(
        core::CoreError::unreadable("This video is over 3 hours, too long for Quilo to transcribe."));
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  remove_audio_files(work_dir);
  RemoveAudioOnExit cleanup{work_dir};

  const auto arguments = audio_arguments(helper_dir, video_id, work_dir);
  const auto limit = audio_download_limit(details.duration);
  for (int repeats = 0;;) {
    auto run = run_external_program(ytdlp, arguments, cancelled, limit);
    if (!run) return std::unexpected(std::move(run).error());
    if (!*run) return std::optional<Transcript>();
    if ((*run)->success) break;
    YtDlpFailure failure = classify_ytdlp_failure((*run)->stderr_text);
    if ((failure == YtDlpFailure::RateLimited || failure == YtDlpFailure::Network) && repeats < 2) {
      remove_audio_files(work_dir);
      ++repeats;
      if (!wait_unless_cancelled(retry_delay * repeats, cancelled)) return std::optional<Transcript>();
      continue;
    }
    return std::unexpected(ytdlp_failure_error(failure, (*run)->stderr_text));
  }

  auto audio = find_audio_file(work_dir);
  if (!audio)
    return std::unexpected(
        core::CoreError::invalid("YouTube didn't send this video's audio. Try again later."));
  if (progress) progress(0.3f);

  std::unique_lock lock(transcription_lock(), std::defer_lock);
  while (!lock.try_lock()) {
    if (cancelled && cancelled()) return std::optional<Transcript>();
    std::this_thread::sleep_for(100ms);
  }
  auto stream = open_audio_stream(*audio);
  if (!stream) return std::unexpected(std::move(stream).error());
  std::optional<std::uint64_t> expected;
  if (duration) {
    double samples = *duration * kSpeechRate;
    expected = samples >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(samples);
  }
  std::optional<std::string_view> hint;
  if (details.language) hint = *details.language;
  auto transcribed = transcribe_audio(
      std::move(*stream), transcriber, hint, expected,
      [&](float f) {
        if (progress) progress(0.3f + 0.68f * std::clamp(f, 0.0f, 1.0f));
      },
      cancelled);
  lock.unlock();

  if (!transcribed) return std::unexpected(std::move(transcribed).error());
  if (!*transcribed) return std::optional<Transcript>();
  if ((*transcribed)->cues.empty())
    return std::unexpected(
        core::CoreError::unreadable("This video has no captions, and Quilo heard no speech in it."));
  Transcript t;
  t.video_id = std::string(video_id);
  t.lang = (*transcribed)->language ? *(*transcribed)->language
           : details.language       ? *details.language
                                    : "und";
  t.author = false;
  t.cues = std::move((*transcribed)->cues);
  t.source = "whisper";
  t.model = transcriber.model_name();
  return std::optional<Transcript>(std::move(t));
}

}  // namespace quilo::ingest::media
