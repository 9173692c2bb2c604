#pragma once
// The intake step of a YouTube source: the video's captions (or, without any, its
// transcribed audio) become the source's timed text, its transcript file and thumbnail go
// into the source's folder, and its details fill the row.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/ingest/media/audio.hpp"
#include "quilo/ingest/media/video_files.hpp"
#include "quilo/ingest/step.hpp"
#include "quilo/net/client.hpp"

namespace quilo::ingest::media {

struct YoutubeOptions {
  // The yt-dlp program; the system's package installs /usr/bin/yt-dlp.
  std::filesystem::path ytdlp = "/usr/bin/yt-dlp";
  // The folder whose "yt-dlp-cache" holds yt-dlp's cache between runs.
  std::filesystem::path helper_dir;
  // The language captions are wanted in; none: the system's.
  std::optional<std::string> caption_language;
  // The wait before a repeated run of yt-dlp; none: 10 s.
  std::optional<std::chrono::nanoseconds> retry_wait;
  // Transcribes videos without captions; none: such videos are not read.
  std::shared_ptr<Transcriber> transcriber;
  // Fetches the video's picture; none: no thumbnail.
  std::optional<net::Client> thumbnails;
  std::string image_service = std::string(kYoutubeImageService);
};

class YoutubeStep final : public IngestStep {
 public:
  explicit YoutubeStep(YoutubeOptions options) : options_(std::move(options)) {}
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  // Stores the video's transcript segments and fields; a cancelled run stores nothing and
  // succeeds (the job sees its own cancellation).
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  YoutubeOptions options_;
};

// The video id of a YouTube link (watch, short, embed, live and shorts links), or none.
[[nodiscard]] std::optional<std::string> youtube_video_id(std::string_view link);
// Exactly 11 characters, each an ASCII letter or digit, "-" or "_".
bool is_video_id(std::string_view text);

// Whether the program is a yt-dlp that knows every option Quilo passes; a missing or older
// program is refused with a sentence. A program found fit is not asked again.
[[nodiscard]] core::Result<void> check_ytdlp(const std::filesystem::path& program);

}  // namespace quilo::ingest::media
