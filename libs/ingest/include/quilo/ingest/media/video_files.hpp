#pragma once
// What a video source leaves behind: its transcript file and thumbnail in the source's
// folder, the fields of its row, and the language its captions are wanted in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/media/audio.hpp"
#include "quilo/ingest/media/captions.hpp"
#include "quilo/net/client.hpp"

namespace quilo::ingest::media {

inline constexpr std::string_view kTranscriptFile = "transcript.json";
inline constexpr std::string_view kThumbnailFile = "thumbnail.jpg";
// YouTube's image service, which serves /vi/{video id}/hqdefault.jpg.
inline constexpr std::string_view kYoutubeImageService = "https://i.ytimg.com";
// The settings key that replaces that address.
inline constexpr std::string_view kYoutubeImageServiceKey = "youtube_image_service";

// The content of a video source's transcript.json.
struct Transcript {
  std::string video_id;
  std::string lang;     // the caption file's code (may end in "-orig"), or the transcription's
  bool author = false;  // the video's own subtitles
  std::vector<TranscriptCue> cues;
  std::optional<std::string> source;  // "whisper" for a transcription
  std::optional<std::string> model;   // the speech model's name for a transcription

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// The language captions are wanted in: the primary subtag of the first of LC_ALL,
// LC_MESSAGES and LANG that is set (non-empty, valid UTF-8), when it is two or three letters
// a to z; "en" otherwise. Worked out once per process.
std::string system_language();
// The same rule over any lookup of the variables.
std::string language_from_locale(const std::function<std::optional<std::string>(std::string_view)>& env);

// Compact JSON: video_id, lang, author, cues (start_ms, end_ms, text), then source and model
// when known. Invalid "transcript: {}" when it cannot be written.
[[nodiscard]] core::Result<std::string> transcript_to_json(const Transcript& transcript);
// Writes transcript.json.part in the folder, then moves it onto transcript.json.
[[nodiscard]] core::Result<void> write_transcript_file(const std::filesystem::path& folder,
                                                       std::string_view bytes);

// Downloads the video's picture into thumbnail.jpg unless the folder already has one. The
// file must start like a JPEG; whatever fails leaves no file behind. `image_service` is the
// base address of the picture service.
[[nodiscard]] core::Result<void> save_thumbnail(const net::Client& client, std::string_view image_service,
                                                const std::filesystem::path& folder,
                                                std::string_view video_id);

// The row's fields that the details give: title, site name, year, length, abstract, and the
// status "matched".
core::SourceFieldUpdate video_source_fields(const VideoInfo& details);

// Wraps the job's progress for the yt-dlp check, which fills the first tenth of it.
ProgressFn ytdlp_install_progress(ProgressFn job_progress);

}  // namespace quilo::ingest::media
