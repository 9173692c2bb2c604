#pragma once
// A source's main language as an ISO 639-1 code, decided from a few samples of its chunks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/store/extracted.hpp"

namespace quilo::ingest {

// What a language detector tells of one text: an ISO 639-3 code and a confidence in [0, 1].
struct DetectedLanguage {
  std::string code;
  float confidence = 0;
};

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  // None when it cannot tell.
  [[nodiscard]] virtual std::optional<DetectedLanguage> detect(std::string_view text) const = 0;
};

// Compact Language Detector 2 behind the interface; its codes are translated to ISO 639-3 for
// the languages the library records (others come back under the detector's own code).
const LanguageDetector& compact_language_detector();

// The ISO 639-1 code stored for a language the detector reports, for the 69 languages the
// library records; none for any other.
[[nodiscard]] std::optional<std::string_view> stored_language_code(std::string_view iso639_3);

// The language of a list of chunk texts: at most 24 samples spread evenly from the first, the
// first 2,000 characters of each scored by its letters times the detector's confidence. None
// below 20 letters in all or when no recorded language scored; ties go to the code that sorts
// first.
[[nodiscard]] std::optional<std::string> detect_language(std::span<const std::string_view> texts,
                                                         const LanguageDetector& detector);
[[nodiscard]] std::optional<std::string> detect_language(
    const std::vector<core::NewChunk>& chunks,
    const LanguageDetector& detector = compact_language_detector());
[[nodiscard]] std::optional<std::string> detect_language(
    const std::vector<core::Chunk>& chunks, const LanguageDetector& detector = compact_language_detector());

}  // namespace quilo::ingest
