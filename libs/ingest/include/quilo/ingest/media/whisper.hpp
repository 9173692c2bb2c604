#pragma once
// The speech transcriber over whisper.cpp and one model file.

#include <filesystem>
#include <memory>
#include <mutex>

#include "quilo/ingest/media/audio.hpp"

namespace quilo::ingest::media {

// The model file the application ships, inside its models folder.
inline constexpr std::string_view kSpeechModelFolder = "whisper";
inline constexpr std::string_view kSpeechModelFile = "ggml-base-q5_1.bin";

// Loads the model on the first transcription and keeps it until `unload`; each
// transcription runs on a worker thread of its own while the calling thread forwards
// progress and watches for cancellation every 100 ms.
class WhisperTranscriber final : public Transcriber {
 public:
  explicit WhisperTranscriber(std::filesystem::path model_path);
  ~WhisperTranscriber() override;

  // The model file's name without its extension ("ggml-base-q5_1"), or "whisper".
  std::string model_name() const override;
  Cancellable<TranscribedChunk> transcribe(std::span<const float> samples,
                                           std::optional<std::string_view> language,
                                           const ProgressFn& progress, const CancelProbe& cancelled) override;
  void unload() override;

  // Whether a model is loaded now.
  bool loaded() const;

  struct Model;

 private:
  std::filesystem::path model_path_;
  mutable std::mutex mutex_;
  std::shared_ptr<Model> loaded_;
};

// The language code as the transcriber takes it: the part before "-" or "_", lower-cased,
// kept only when whisper.cpp knows the language.
[[nodiscard]] std::optional<std::string> whisper_language(std::string_view code);

}  // namespace quilo::ingest::media
