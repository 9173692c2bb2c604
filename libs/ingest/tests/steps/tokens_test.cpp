#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/ocr_fixture.hpp"
#include "quilo/ingest/steps/tokens.hpp"

namespace quilo::ingest {
namespace {

std::vector<std::string> texts(std::string_view text, const std::vector<Piece>& pieces) {
  std::vector<std::string> out;
  for (auto [s, e] : pieces) out.emplace_back(text.substr(s, e - s));
  return out;
}

using Words = std::vector<std::string>;

TEST(EstimateCounter, CutsRunsOfLettersAndDigitsAndEachOtherMark) {
  struct Case {
    std::string text;
    Words pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t\n ", {}},
      {"Hello, world!", {"Hello", ",", "world", "!"}},
      {"a-b", {"a", "-", "b"}},
      {"na\u00efve caf\u00e9", {"na\u00efve", "caf\u00e9"}},
      {"3.14", {"3", ".", "14"}},
      // Ideographs are letters: an unbroken run is one piece; a symbol stands alone.
      {"\u65e5\u672c\u8a9e\u2603x", {"\u65e5\u672c\u8a9e", "\u2603", "x"}},
      // No-break space separates like any white space.
      {"a\u00a0b", {"a", "b"}},
  };
  EstimateCounter counter;
  for (const auto& c : cases) {
    auto pieces = counter.pieces(c.text);
    EXPECT_EQ(texts(c.text, pieces), c.pieces) << c.text;
    EXPECT_EQ(counter.count(c.text), c.pieces.size()) << c.text;
  }
  EXPECT_EQ(counter.tokens_per_piece(), 1.0f);
}

// Answers scripted tokens, or fails.
class ScriptedEncoder final : public TokenEncoder {
 public:
  // With `refuse`, the encoder refuses every text.
  explicit ScriptedEncoder(std::vector<EncodedToken> tokens, bool refuse = false)
      : tokens_(std::move(tokens)), refuse_(refuse) {}
  std::optional<std::vector<EncodedToken>> encode(std::string_view) const override {
    if (refuse_) return std::nullopt;
    return tokens_;
  }

 private:
  std::vector<EncodedToken> tokens_;
  bool refuse_;
};

TEST(TokenizerCounter, TakesTheTokensSpansKeepingThemInOrderAndInsideTheText) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<EncodedToken> tokens;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"plain", "ab cd", {{"ab", 0, 2}, {"cd", 3, 5}}, {{0, 2}, {3, 5}}},
      // Two snowmen under one unknown token: one piece each.
      {"unknown run", "\u2603\u2603", {{"[UNK]", 0, 6}}, {{0, 3}, {3, 6}}},
      {"unknown, other spelling", "x\u2603\u2603", {{"x", 0, 1}, {"<unk>", 1, 7}}, {{0, 1}, {1, 4}, {4, 7}}},
      {"empty unknown", "ab", {{"[UNK]", 1, 1}, {"ab", 0, 2}}, {{0, 2}}},
      // A later token starting inside the previous one starts where it ended.
      {"overlap", "abcdef", {{"abcd", 0, 4}, {"cdef", 2, 6}}, {{0, 4}, {4, 6}}},
      // Offsets past the text end at the text; an inverted span becomes empty.
      {"past the end", "abc", {{"abc", 0, 3}, {"x", 2, 9}}, {{0, 3}, {3, 3}}},
      {"inverted", "abc", {{"b", 2, 1}}, {{2, 2}}},
      // Added tokens with an empty span still count.
      {"empty tokens", "ab", {{"<s>", 0, 0}, {"ab", 0, 2}, {"</s>", 0, 0}}, {{0, 0}, {0, 2}, {2, 2}}},
  };
  for (const auto& c : cases) {
    TokenizerCounter counter(std::make_shared<ScriptedEncoder>(c.tokens), 1.0f);
    EXPECT_EQ(counter.pieces(c.text), c.pieces) << c.name;
    EXPECT_EQ(counter.count(c.text), c.pieces.size()) << c.name;
  }
}

TEST(TokenizerCounter, MeasuresATextTheEncoderRefusesByTheEstimate) {
  TokenizerCounter counter(std::make_shared<ScriptedEncoder>(std::vector<EncodedToken>{}, true), 1.35f);
  EXPECT_EQ(counter.count("Hello, world!"), 4u);
  EXPECT_EQ(counter.count(""), 0u);
  EXPECT_EQ(counter.tokens_per_piece(), 1.35f);
}

// A small tokenizer of the search model's format.
constexpr std::string_view kTokenizerJson = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<s>", "special": true}, {"id": 1, "content": "<pad>", "special": true},
    {"id": 2, "content": "</s>", "special": true}, {"id": 3, "content": "<unk>", "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "pair": [],
    "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                       "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
  "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
  "model": {"type": "Unigram", "unk_id": 3, "byte_fallback": false, "vocab": [
    ["<s>", 0], ["<pad>", 0], ["</s>", 0], ["<unk>", 0],
    ["\u2581Hello", -2], ["\u2581world", -2], ["\u2581", -3], ["o", -4], ["w", -4]]}
})";

class FallbackCounter : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ocr_support::scratch_dir(); }
  std::filesystem::path dir_;
};

TEST_F(FallbackCounter, ReadsTheFoldersTokenizerAndCountsUnknownRunsByCharacter) {
  ocr_support::write_file(dir_ / "tokenizer.json", kTokenizerJson);
  ocr_support::LogCapture log;
  auto counter = load_fallback_counter(dir_);
  EXPECT_EQ(counter->tokens_per_piece(), 1.35f);
  const std::string text = "Hello world \u2603\u2603";
  // Hello, world, the word mark, then one piece per snowman of the unknown run.
  EXPECT_EQ(texts(text, counter->pieces(text)), (Words{"Hello", " world", " ", "\u2603", "\u2603"}));
  EXPECT_EQ(log.count("chunk sizes are estimated"), 0u);
}

TEST_F(FallbackCounter, EstimatesWithOneWarningWhenTheFileIsMissingOrBroken) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt,
       "chunk sizes are estimated: invalid input: tokenizer " + (dir_ / "tokenizer.json").string() + ": "},
      {"broken", std::string("{\"model\": 3"),
       "chunk sizes are estimated: invalid input: tokenizer " + (dir_ / "tokenizer.json").string() + ": "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "tokenizer.json");
    if (c.file) ocr_support::write_file(dir_ / "tokenizer.json", *c.file);
    ocr_support::LogCapture log;
    auto counter = load_fallback_counter(dir_);
    EXPECT_EQ(log.count(c.warning), 1u) << c.name;
    EXPECT_EQ(log.count("WARN"), 1u) << c.name;
    EXPECT_EQ(counter->tokens_per_piece(), 1.0f) << c.name;
    EXPECT_EQ(counter->count("Hello, world!"), 4u) << c.name;
  }
}

TEST(FallbackCounterWithoutFolder, EstimatesSilently) {
  ocr_support::LogCapture log;
  auto counter = load_fallback_counter(std::nullopt);
  EXPECT_EQ(counter->count("a-b"), 3u);
  EXPECT_EQ(log.count("chunk sizes"), 0u);
}

}  // namespace
}  // namespace quilo::ingest
