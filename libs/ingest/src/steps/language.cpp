#include "quilo/ingest/steps/language.hpp"

// The detector's public header uses FILE without including its header.
#include <cstdio>
// clang-format off
#include <cld2/public/compact_lang_det.h>
// clang-format on

#include <algorithm>
#include <array>
#include <map>

#include "quilo/base/text.hpp"
#include "quilo/ingest/steps/chunking.hpp"

namespace quilo::ingest {

namespace {

constexpr std::size_t kMostSamples = 24;
constexpr std::size_t kSampleCharacters = 2000;
constexpr std::size_t kFewestLetters = 20;

struct LanguageRow {
  std::string_view iso639_3;
  std::string_view iso639_1;
};

// The languages the library records, as ISO 639 pairs them.
constexpr std::array<LanguageRow, 69> kLanguages = {{
    {"afr", "af"}, {"amh", "am"}, {"ara", "ar"}, {"aze", "az"}, {"bel", "be"}, {"ben", "bn"}, {"bul", "bg"},
    {"cat", "ca"}, {"ces", "cs"}, {"cmn", "zh"}, {"cym", "cy"}, {"dan", "da"}, {"deu", "de"}, {"ell", "el"},
    {"eng", "en"}, {"epo", "eo"}, {"est", "et"}, {"fin", "fi"}, {"fra", "fr"}, {"guj", "gu"}, {"heb", "he"},
    {"hin", "hi"}, {"hrv", "hr"}, {"hun", "hu"}, {"hye", "hy"}, {"ind", "id"}, {"ita", "it"}, {"jav", "jv"},
    {"jpn", "ja"}, {"kan", "kn"}, {"kat", "ka"}, {"khm", "km"}, {"kor", "ko"}, {"lat", "la"}, {"lav", "lv"},
    {"lit", "lt"}, {"mal", "ml"}, {"mar", "mr"}, {"mkd", "mk"}, {"mya", "my"}, {"nep", "ne"}, {"nld", "nl"},
    {"nob", "nb"}, {"ori", "or"}, {"pan", "pa"}, {"pes", "fa"}, {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"},
    {"rus", "ru"}, {"sin", "si"}, {"slk", "sk"}, {"slv", "sl"}, {"sna", "sn"}, {"spa", "es"}, {"srp", "sr"},
    {"swe", "sv"}, {"tam", "ta"}, {"tel", "te"}, {"tgl", "tl"}, {"tha", "th"}, {"tuk", "tk"}, {"tur", "tr"},
    {"ukr", "uk"}, {"urd", "ur"}, {"uzb", "uz"}, {"vie", "vi"}, {"yid", "yi"}, {"zul", "zu"},
}};

// The detector's codes are ISO 639-1 apart from a few older or finer ones.
std::string_view cld2_code_as_iso639_1(std::string_view code) {
  if (code == "iw") return "he";
  if (code == "jw") return "jv";
  if (code == "no") return "nb";
  if (code == "zh-Hant") return "zh";
  return code;
}

class CompactLanguageDetector final : public LanguageDetector {
 public:
  std::optional<DetectedLanguage> detect(std::string_view sample) const override {
    // The detector reads only well-formed UTF-8.
    const std::string text = text::to_valid_utf8(sample);
    CLD2::Language top[3];
    int percent[3];
    double normalized[3];
    int text_bytes = 0;
    bool reliable = false;
    CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, nullptr, 0,
                                   CLD2::UNKNOWN_LANGUAGE, top, percent, normalized, &text_bytes, &reliable);
    if (top[0] == CLD2::UNKNOWN_LANGUAGE || top[0] == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
    const std::string_view code = cld2_code_as_iso639_1(CLD2::LanguageCode(top[0]));
    DetectedLanguage out;
    out.code = std::string(code);
    for (const LanguageRow& row : kLanguages)
      if (row.iso639_1 == code) out.code = std::string(row.iso639_3);
    out.confidence = std::clamp(static_cast<float>(percent[0]) / 100.0f, 0.0f, 1.0f);
    return out;
  }
};

}  // namespace

const LanguageDetector& compact_language_detector() {
  static const CompactLanguageDetector detector;
  return detector;
}

std::optional<std::string_view> stored_language_code(std::string_view iso639_3) {
  for (const LanguageRow& row : kLanguages)
    if (row.iso639_3 == iso639_3) return row.iso639_1;
  return std::nullopt;
}

std::optional<std::string> detect_language(std::span<const std::string_view> texts,
                                           const LanguageDetector& detector) {
  const std::size_t n = texts.size();
  const std::size_t step = std::max<std::size_t>((n + kMostSamples - 1) / kMostSamples, 1);
  std::map<std::string, double, std::less<>> scores;
  std::size_t total_letters = 0;
  for (std::size_t i = 0; i < n; i += step) {
    const std::string_view prefix = text::first_code_points(texts[i], kSampleCharacters);
    const std::size_t letters = count_letters(prefix);
    total_letters += letters;
    auto found = detector.detect(prefix);
    if (!found) continue;
    auto code = stored_language_code(found->code);
    if (!code) continue;
    scores[std::string(*code)] += static_cast<double>(letters) * found->confidence;
  }
  if (total_letters < kFewestLetters || scores.empty()) return std::nullopt;
  // The map runs in byte order, so the first of equal scores is kept.
  auto best = scores.begin();
  for (auto it = scores.begin(); it != scores.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

std::optional<std::string> detect_language(const std::vector<core::NewChunk>& chunks,
                                           const LanguageDetector& detector) {
  std::vector<std::string_view> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.text);
  return detect_language(texts, detector);
}

std::optional<std::string> detect_language(const std::vector<core::Chunk>& chunks,
                                           const LanguageDetector& detector) {
  std::vector<std::string_view> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.text);
  return detect_language(texts, detector);
}

}  // namespace quilo::ingest
