#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "quilo/ingest/steps/language.hpp"

namespace quilo::ingest {
namespace {

std::string read_text(const std::string& name) {
  std::ifstream in(std::string(QUILO_STEPS_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<core::NewChunk> chunks_of(const std::vector<std::string>& texts) {
  std::vector<core::NewChunk> out;
  for (const auto& t : texts) out.push_back({.text = t});
  return out;
}

TEST(DetectLanguage, TellsTheLanguagesOfRealText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"japanese.txt", "ja"},
      {"mandarin.txt", "zh"},
      {"persian.txt", "fa"},
      {"norwegian-bokmal.txt", "nb"},
      {"", ""},
  };
  for (const auto& [file, code] : cases) {
    if (file.empty()) continue;
    const std::string text = read_text(file);
    ASSERT_GT(text.size(), 1000u) << file;
    EXPECT_EQ(detect_language(chunks_of({text})), code) << file;
  }
  const std::string english =
      "The river carries sediment downstream, and the delta grows each year as the water slows "
      "near the sea. Farmers have planted rice on the new land for centuries.";
  EXPECT_EQ(detect_language(chunks_of({english})), "en");
}

// Answers by the text's first word: "de:0.5 ..." is German at confidence one half.
class ScriptedDetector final : public LanguageDetector {
 public:
  std::optional<DetectedLanguage> detect(std::string_view text) const override {
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(text);
    }
    const auto colon = text.find(':');
    const auto space = text.find(' ');
    if (colon == std::string_view::npos || colon > space) return std::nullopt;
    return DetectedLanguage{std::string(text.substr(0, colon)),
                            std::stof(std::string(text.substr(colon + 1, space - colon - 1)))};
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

TEST(DetectLanguage, ScoresLettersTimesConfidenceOverTheSamples) {
  const std::string words20 = " aaaaaaaaaa bbbbbbbbbb";  // 20 letters
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::optional<std::string> code;
  };
  std::vector<std::string> mostly_english(20, "eng:0.9" + words20);
  for (int i = 0; i < 4; ++i) mostly_english.push_back("deu:0.9" + words20);
  const std::vector<Case> cases = {
      {"no chunks", {}, std::nullopt},
      {"too few letters", {"deu:1.0 Hallo Welt"}, std::nullopt},  // 9 letters and the code's own
      {"mostly English", mostly_english, "en"},
      {"a tie goes to the first code", {"nld:0.5" + words20, "deu:0.5" + words20}, "de"},
      {"a language outside the table", {"gla:1.0" + words20}, std::nullopt},
      // Its letters count towards the minimum, but it cannot win.
      {"outside the table helps the minimum", {"gla:1.0" + words20, "fra:0.1 abc"}, "fr"},
      {"nothing detected", {"no language here at all, none"}, std::nullopt},
      {"the three-letter codes map to two", {"pes:0.7" + words20}, "fa"},
      {"Mandarin", {"cmn:0.7" + words20}, "zh"},
      {"Bokmal", {"nob:0.7" + words20}, "nb"},
      {"confidence weighs", {"spa:0.2" + words20 + words20, "por:0.9" + words20}, "pt"},
  };
  for (const auto& c : cases) {
    ScriptedDetector detector;
    EXPECT_EQ(detect_language(chunks_of(c.texts), detector), c.code) << c.name;
  }
}

TEST(DetectLanguage, SamplesAtMostTwentyFourChunksSpreadFromTheFirst) {
  struct Case {
    std::size_t chunks;
    std::size_t samples;
    std::size_t step;
  };
  for (const Case& c :
       {Case{100, 20, 5}, Case{24, 24, 1}, Case{25, 13, 2}, Case{1, 1, 1}, Case{1000, 24, 42}}) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.chunks; ++i) texts.push_back("chunk " + std::to_string(i));
    ScriptedDetector detector;
    (void)detect_language(chunks_of(texts), detector);
    const auto seen = detector.seen();
    ASSERT_EQ(seen.size(), c.samples) << c.chunks;
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], "chunk " + std::to_string(k * c.step));
  }
}

TEST(DetectLanguage, LooksAtTheFirstTwoThousandCharactersOfASample) {
  std::string text = "deu:1.0 ";
  for (int i = 0; i < 3000; ++i) text += "\u00e4";
  ScriptedDetector detector;
  EXPECT_EQ(detect_language(chunks_of({text}), detector), "de");
  ASSERT_EQ(detector.seen().size(), 1u);
  EXPECT_EQ(detector.seen()[0].size(), 8u + 2u * 1992u);
}

TEST(DetectLanguage, HostileSamplesAreJustText) {
  // Ill-formed UTF-8, control characters and a text with no letters reach the real detector.
  const std::vector<std::string> texts = {std::string("\xff\xfe\xc3(abc", 6), std::string(5000, '\0'),
                                          "1234567890 !!! ???", ""};
  EXPECT_EQ(detect_language(chunks_of(texts)), std::nullopt);
}

TEST(StoredLanguageCode, PairsTheRecordedLanguages) {
  EXPECT_EQ(stored_language_code("eng"), "en");
  EXPECT_EQ(stored_language_code("heb"), "he");
  EXPECT_EQ(stored_language_code("zul"), "zu");
  EXPECT_EQ(stored_language_code("en"), std::nullopt);
  EXPECT_EQ(stored_language_code("gla"), std::nullopt);
}

}  // namespace
}  // namespace quilo::ingest
