#pragma once
// The records where reading a video from its captions and from its transcribed audio meet:
// the video's details as yt-dlp prints them, YouTube's json3 caption document, and timed
// transcript cues.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::ingest::media {

// A video's details. Every field may be absent.
struct VideoInfo {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> channel;
  std::optional<std::string> uploader;
  std::optional<double> duration;          // seconds
  std::optional<std::string> upload_date;  // YYYYMMDD
  std::optional<std::string> description;
  std::optional<std::string> language;
  std::optional<std::string> live_status;
  std::optional<std::string> availability;
  // The languages in which the video has subtitles of its own (not generated ones).
  std::vector<std::string> subtitle_languages;

  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

// One timed piece of a video's transcript, in milliseconds from the start of the video.
struct TranscriptCue {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  friend bool operator==(const TranscriptCue&, const TranscriptCue&) = default;
};

// Reads one JSON object text as the details. Unknown keys are ignored; a known key given
// twice or holding a value of the wrong type makes the whole text unreadable (the reader's
// message).
[[nodiscard]] std::expected<VideoInfo, std::string> read_video_info(std::string_view json_text);

// The cues of one json3 caption document: events that only append, or whose text is blank,
// give none; texts have their white space collapsed; starts and lengths below 0 count as 0;
// the cues are sorted by start (stably) and an end that runs into the next cue's start is cut
// there. A document that does not read fails whole with the reader's message.
[[nodiscard]] std::expected<std::vector<TranscriptCue>, std::string> json3_cues(std::string_view json_text);

}  // namespace quilo::ingest::media
