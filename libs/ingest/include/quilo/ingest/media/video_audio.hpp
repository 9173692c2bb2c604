#pragma once
// Reading a video without captions: its audio is downloaded with yt-dlp into the source's
// folder, decoded and transcribed on this computer, and removed again.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/ingest/media/audio.hpp"
#include "quilo/ingest/media/captions.hpp"
#include "quilo/ingest/media/video_files.hpp"

namespace quilo::ingest::media {

// Three hours: longer videos are not transcribed.
inline constexpr double kMaxTranscribedSeconds = 10800;

// yt-dlp's arguments for the best audio of a video, AAC in M4A first, saved as "audio.EXT" in
// the work folder.
std::vector<std::string> audio_arguments(const std::filesystem::path& helper_dir, std::string_view video_id,
                                         const std::filesystem::path& work_dir);

// The time an audio download may take: 180 s plus half the known length (at most 3 h of it).
std::chrono::nanoseconds audio_download_limit(std::optional<double> duration_seconds);

// Deletes every file of the folder whose name starts with "audio."; ignores every failure.
void remove_audio_files(const std::filesystem::path& folder);

// Downloads the video's audio into `work_dir` (repeated up to twice, after a growing wait,
// when YouTube limits requests or cannot be reached), then decodes and transcribes it while
// holding the process's one transcription lock. Progress goes from 0.3 (audio found) to
// 0.98. No audio file is left in the folder afterwards, whatever the outcome.
Cancellable<Transcript> download_and_transcribe(
    const std::filesystem::path& ytdlp, const std::filesystem::path& helper_dir, std::string_view video_id,
    const std::filesystem::path& work_dir, const VideoInfo& details, Transcriber& transcriber,
    std::chrono::nanoseconds retry_delay, const ProgressFn& progress, const CancelProbe& cancelled);

}  // namespace quilo::ingest::media
