#pragma once
// Turning a downloaded audio track into timed transcript cues: the file is decoded packet by
// packet into 16 kHz mono samples, cut into pieces of at most ten minutes at a quiet moment,
// and each piece goes to the speech transcriber.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/ingest/media/captions.hpp"
#include "quilo/ingest/media/program.hpp"

namespace quilo::ingest::media {

// Takes a fraction from 0 to 1.
using ProgressFn = std::function<void(float)>;

inline constexpr std::uint32_t kSpeechRate = 16000;
// Ten minutes of samples: the longest piece handed to the transcriber.
inline constexpr std::size_t kPieceLimit = 9'600'000;
// The last stretch of a full piece searched for a quiet cut: at most 10 s.
inline constexpr std::size_t kCutSpan = 160'000;
// The window of the quiet-point search (100 ms); the cut falls in its middle.
inline constexpr std::size_t kQuietWindow = 1600;

// One recognised segment of a piece, in milliseconds from the start of the piece.
struct SpeechSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

struct TranscribedChunk {
  std::vector<SpeechSegment> segments;
  std::optional<std::string> language;  // what the transcriber used or detected
};

// Speech to text over 16 kHz mono samples. Shared between jobs and callable from any
// thread; the application holds one.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The model's name for records.
  virtual std::string model_name() const = 0;
  // Transcribes one piece; `progress` and `cancelled` are called from the calling thread
  // only. An empty result means cancelled.
  virtual Cancellable<TranscribedChunk> transcribe(std::span<const float> samples,
                                                   std::optional<std::string_view> language,
                                                   const ProgressFn& progress,
                                                   const CancelProbe& cancelled) = 0;
  // Releases the loaded model (the next transcription loads it again).
  virtual void unload() = 0;
};

// One opened audio track that yields 16 kHz mono samples as it is decoded.
class AudioStream {
 public:
  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  ~AudioStream();

  // Whether the container states the track's length (above zero).
  bool total_known() const;
  // The expected number of 16 kHz samples (the stated length times 16,000).
  std::uint64_t total_samples() const;
  // Set once the end of the stream was met and everything was flushed.
  bool finished() const;
  // Decoded samples not yet taken.
  std::vector<float>& pending();

  // Reads and decodes one packet, adding its samples to `pending` (at the end of the stream:
  // flushes and finishes). Malformed packets are skipped.
  [[nodiscard]] core::Result<void> decode_next();
  // Flushes the resampler and marks the stream finished.
  [[nodiscard]] core::Result<void> finish();

  struct Impl;

 private:
  friend core::Result<AudioStream> open_audio_stream(const std::filesystem::path& path);
  explicit AudioStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the first audio track of an MP4/M4A file with AAC audio, the one format yt-dlp is
// asked for first. A file that cannot be opened is Io; another container or codec is the
// unsupported-format sentence (Unreadable); a resampler that cannot be made is Invalid.
[[nodiscard]] core::Result<AudioStream> open_audio_stream(const std::filesystem::path& path);

// Logs "audio not supported: {detail}" as a warning and gives the unsupported-format error.
core::CoreError unsupported_audio(std::string_view detail);

// Where a full piece is cut: in the middle of the quietest 100 ms window of its last quarter
// (at most its last 10 s), the earliest of equally quiet windows. None when no window fits.
[[nodiscard]] std::optional<std::size_t> quiet_cut_point(std::span<const float> piece);

struct TranscribedAudio {
  std::vector<TranscriptCue> cues;
  std::optional<std::string> language;  // the first language the transcriber reported
};

// Decodes and transcribes the whole stream piece by piece, with times counted from the start
// of the audio. `language` (when given) is used for every piece; else the first language
// the transcriber reports is. Progress runs from 0 to 1 against the stream's stated length,
// else `expected_samples`. The transcriber is unloaded on every way out.
Cancellable<TranscribedAudio> transcribe_audio(AudioStream stream, Transcriber& transcriber,
                                               std::optional<std::string_view> language,
                                               std::optional<std::uint64_t> expected_samples,
                                               const ProgressFn& progress, const CancelProbe& cancelled);

}  // namespace quilo::ingest::media
