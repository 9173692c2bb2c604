#pragma once
// A YouTube video's details and captions, fetched by one run of yt-dlp.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/ingest/media/captions.hpp"
#include "quilo/ingest/media/program.hpp"

namespace quilo::ingest::media {

// One caption file that yt-dlp wrote into the work folder.
struct CaptionTrack {
  std::filesystem::path path;
  std::string lang;     // as in the file name; may end in "-orig"
  bool manual = false;  // the video's own subtitles rather than generated captions

  friend bool operator==(const CaptionTrack&, const CaptionTrack&) = default;
};

struct CaptionFetch {
  enum class Kind : std::uint8_t { Captions, NoCaptions, Cancelled, Failed };
  Kind kind = Kind::Failed;
  VideoInfo details;                // Captions and NoCaptions
  CaptionTrack track;               // Captions
  std::vector<TranscriptCue> cues;  // Captions: never empty, sorted by start
  core::CoreError error;            // Failed
};

// The time one run of yt-dlp may take.
inline constexpr std::chrono::seconds kCaptionRunLimit{180};

// The video's watch page on YouTube.
std::string youtube_watch_address(std::string_view video_id);

// The languages asked for: the wanted one, its "-orig" form, then English and its "-orig"
// form, each once, joined with ",".
std::string caption_language_list(std::string_view wanted_language);

// yt-dlp's arguments for the details and caption files of a video.
std::vector<std::string> caption_arguments(const std::filesystem::path& helper_dir, std::string_view video_id,
                                           std::string_view wanted_language,
                                           const std::filesystem::path& work_dir);

// Asks yt-dlp for the video's details and its caption files in the wanted language (and
// English), picks the best file and reads its cues. A run that was rate limited is tried
// once more after `retry_wait`. Blocks for as long as yt-dlp runs (two runs at most).
CaptionFetch fetch_captions(const std::filesystem::path& ytdlp, const std::filesystem::path& helper_dir,
                            std::string_view video_id, std::string_view wanted_language,
                            const std::filesystem::path& work_dir, std::chrono::nanoseconds retry_wait,
                            const CancelProbe& cancelled);

// The caption files of `video_id` in the folder, sorted by language code, with their manual
// flag from the details' subtitle languages.
std::vector<CaptionTrack> list_caption_tracks(const std::filesystem::path& work_dir,
                                              std::string_view video_id, const VideoInfo& details);

// The best track for the wanted language: the video's own subtitles first, then "-orig"
// captions, then the rest; within each, the wanted language, then English. Ties go to the
// first in the list. Null for an empty list.
const CaptionTrack* choose_caption_track(const std::vector<CaptionTrack>& tracks,
                                         std::string_view wanted_language);

// The primary subtag of a language tag, lower-cased in ASCII: "pt-BR" gives "pt", "EN_us"
// gives "en"; empty for a tag that is empty or starts with a separator.
std::string primary_language(std::string_view tag);

// Waits `wait`, asking `cancelled` at once, every 50 ms and once at the end; false when it
// answered true.
bool wait_unless_cancelled(std::chrono::nanoseconds wait, const CancelProbe& cancelled);

}  // namespace quilo::ingest::media
