#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "quilo/base/json.hpp"
#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed {
namespace {

// A small file of the search model's shape; the charsmap normalizer is covered by the
// comparison with sentencepiece.
JsonValue small_file() {
  return JsonValue::parse(R"({
    "version": "1.0", "truncation": null, "padding": {"strategy": "BatchLongest"},
    "added_tokens": [
      {"id": 0, "content": "<s>", "special": true},
      {"id": 1, "content": "<pad>", "special": true},
      {"id": 2, "content": "</s>", "special": true},
      {"id": 3, "content": "<unk>", "special": true},
      {"id": 99, "content": "<mask>", "special": true, "lstrip": true},
      {"content": "[note]"}
    ],
    "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
      {"type": "Replace", "pattern": {"String": "NOTE"}, "content": "note"}]},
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
      ["\u2581Hello", -2], ["\u2581world", -2], ["\u2581", -3], ["H", -4], ["i", -4], ["there", -5],
      ["\u2581there", -3], ["\u2581Hi", -3], ["[note]", -1]]}
  })");
}

std::shared_ptr<const Tokenizer> load(const JsonValue& file) {
  auto tok = parse_search_tokenizer(file.dump(), "small.json");
  EXPECT_TRUE(tok.has_value()) << (tok ? "" : tok.error().display());
  return tok ? *tok : nullptr;
}

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(Tokenizer, EncodesWithAndWithoutTheTemplatesSpecialTokens) {
  auto tok = load(small_file());
  ASSERT_TRUE(tok);
  auto with = tok->encode("Hello  world", true);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->ids, (std::vector<std::uint32_t>{0, 4, 5, 2}));
  EXPECT_EQ(with->tokens, (std::vector<std::string>{"<s>", "\u2581Hello", "\u2581world", "</s>"}));
  // The word's mark stands for the blanks before it; added special tokens cover nothing.
  EXPECT_EQ(with->offsets, (Offsets{{0, 0}, {0, 5}, {5, 12}, {0, 0}}));
  EXPECT_EQ(with->special, (std::vector<std::uint8_t>{1, 0, 0, 1}));

  auto without = tok->encode("Hello  world", false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->ids, (std::vector<std::uint32_t>{4, 5}));
  // A trailing blank keeps its own mark, and an empty text has no tokens.
  EXPECT_EQ(tok->encode("Hello ", false)->ids, (std::vector<std::uint32_t>{4, 6}));
  EXPECT_TRUE(tok->encode("", false)->ids.empty());
  EXPECT_EQ(tok->encode("", true)->ids, (std::vector<std::uint32_t>{0, 2}));
}

TEST(Tokenizer, SplitsOffAddedTokens) {
  auto tok = load(small_file());
  ASSERT_TRUE(tok);
  // A special token is matched in the raw text, and each side is a text of its own.
  auto enc = tok->encode("Hi<mask>there", false);
  ASSERT_TRUE(enc.has_value());
  // The file's own id (99) is not read: "<mask>" takes the next id after the vocabulary.
  EXPECT_EQ(enc->ids, (std::vector<std::uint32_t>{11, 13, 10}));
  EXPECT_EQ(enc->offsets, (Offsets{{0, 2}, {2, 8}, {8, 13}}));
  EXPECT_EQ(enc->special, (std::vector<std::uint8_t>{0, 1, 0}));
  // An ordinary added token is matched after normalization ("NOTE" became "note").
  enc = tok->encode("Hi [NOTE]", false);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->ids, (std::vector<std::uint32_t>{11, 6, 12}));
  EXPECT_EQ(enc->offsets, (Offsets{{0, 2}, {2, 3}, {3, 9}}));
  // Not matched inside the raw text: the normalizer's own rules do not apply to special tokens.
  EXPECT_THAT(tok->encode("<MASK>", false)->ids, ::testing::Not(::testing::Contains(13u)));
}

TEST(Tokenizer, AddedTokensKeepTheirIdsOrTakeTheNextFree) {
  auto file = small_file();
  file["added_tokens"].push_back({{"content", "brand-new"}, {"special", false}});
  file["added_tokens"].push_back({{"content", "also-new"}, {"special", true}});
  auto tok = load(file);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->token_to_id("<pad>"), 1u);
  EXPECT_EQ(tok->token_to_id("</s>"), 2u);
  // The vocabulary piece "[note]" keeps its id; the file's ids are not read.
  EXPECT_EQ(tok->token_to_id("[note]"), 12u);
  EXPECT_EQ(tok->token_to_id("<mask>"), 13u);
  EXPECT_EQ(tok->token_to_id("brand-new"), 14u);
  EXPECT_EQ(tok->token_to_id("also-new"), 15u);
  EXPECT_EQ(tok->token_to_id("\u2581world"), 5u);
  EXPECT_EQ(tok->token_to_id("absent"), std::nullopt);
  EXPECT_EQ(tok->id_to_token(15), "also-new");
}

TEST(Tokenizer, DecodesThroughTheMetaspaceDecoder) {
  auto tok = load(small_file());
  ASSERT_TRUE(tok);
  auto enc = tok->encode("Hello world", true);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(tok->decode(enc->ids, true), "Hello world");
  EXPECT_EQ(tok->decode(enc->ids, false), "<s> Hello world</s>");
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  auto tok = load(small_file());
  ASSERT_TRUE(tok);
  auto enc = tok->encode("Hello \xC3\x28", false);
  ASSERT_FALSE(enc.has_value());
  EXPECT_THAT(enc.error(), ::testing::StartsWith("the text is not valid UTF-8"));
}

TEST(Tokenizer, ExtraTopLevelKeysAndAbsentSectionsAreFine) {
  auto file = small_file();
  file.erase("added_tokens");
  file.erase("normalizer");
  file["truncation"] = {{"max_length", 4}};
  auto tok = load(file);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->token_to_id("<mask>"), std::nullopt);
  // Without added tokens "<pad>" is still a vocabulary piece; nothing truncates.
  EXPECT_EQ(tok->token_to_id("<pad>"), 1u);
  EXPECT_EQ(tok->encode("Hello world Hello world Hello world", true)->ids.size(), 8u);
}

TEST(Tokenizer, RefusesFilesItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(JsonValue&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"wordpiece", [](JsonValue& f) { f["model"]["type"] = "WordPiece"; },
       "not a Unigram model without byte fallback"},
      {"bytes", [](JsonValue& f) { f["model"]["byte_fallback"] = true; },
       "not a Unigram model without byte fallback"},
      {"no unk", [](JsonValue& f) { f["model"].erase("unk_id"); }, "no unk_id"},
      {"null unk", [](JsonValue& f) { f["model"]["unk_id"] = nullptr; }, "no unk_id"},
      {"unk past", [](JsonValue& f) { f["model"]["unk_id"] = 13; }, "unk_id isn't in the vocabulary"},
      {"no model", [](JsonValue& f) { f.erase("model"); }, "missing field `model`"},
      {"no vocab", [](JsonValue& f) { f["model"].erase("vocab"); }, "missing field `vocab`"},
      {"no type", [](JsonValue& f) { f["model"].erase("type"); }, "missing field `type`"},
      {"no content", [](JsonValue& f) { f["added_tokens"][0].erase("content"); }, "missing field `content`"},
      {"bad entry", [](JsonValue& f) { f["model"]["vocab"][4] = {"x"}; },
       "vocab entry 4 is not a piece and its score"},
      {"negative unk", [](JsonValue& f) { f["model"]["unk_id"] = -1; },
       "invalid value -1 for `unk_id`, expected an unsigned 32-bit integer"},
      {"normalizer",
       [](JsonValue& f) {
         f["normalizer"] = {{"type", "Lowercase"}};
       },
       "unsupported normalizer type `Lowercase`"},
      {"charsmap",
       [](JsonValue& f) {
         f["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}};
       },
       "Cannot parse precompiled_charsmap"},
      {"regex", [](JsonValue& f) { f["normalizer"]["normalizers"][0]["pattern"]["Regex"] = "(unclosed"; },
       "the pattern (unclosed is not a usable regular expression (U_REGEX_MISMATCHED_PAREN)"},
      {"template", [](JsonValue& f) { f["post_processor"]["special_tokens"].erase("</s>"); },
       "missing SpecialToken(s) with id(s) `</s>`"},
  };
  for (const auto& c : cases) {
    auto file = small_file();
    c.change(file);
    auto tok = parse_search_tokenizer(file.dump(), "t.json");
    ASSERT_FALSE(tok.has_value()) << c.name;
    EXPECT_EQ(tok.error().kind, core::CoreErrorKind::Invalid) << c.name;
    EXPECT_EQ(tok.error().text, "tokenizer t.json: " + c.reason) << c.name;
  }
}

TEST(Tokenizer, ARunawayPatternDoesNotHoldEncodingUp) {
  auto file = small_file();
  // Backtracking on this pattern grows as 2^n on a run of n letters that ends in no match.
  file["normalizer"]["normalizers"][0]["pattern"]["Regex"] = "(a+)+$";
  file["normalizer"]["normalizers"][0]["content"] = "x";
  auto tok = load(file);
  ASSERT_TRUE(tok);
  const auto start = std::chrono::steady_clock::now();
  auto enc = tok->encode(std::string(40, 'a') + "!", false);
  EXPECT_TRUE(enc.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Tokenizer, RefusesMalformedJson) {
  const std::string good = small_file().dump();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model": {"type": "Unigram", "type": "Unigram", "vocab": [], "unk_id": 0}})",
       "duplicate field `type`"},
      {good + " {}", "syntax error"},
      {good.substr(0, good.size() / 2), "syntax error"},
      {std::string(100, '[') + std::string(100, ']'), "the JSON is nested too deeply"},
      {"[]", "invalid type: array for the file, expected an object"},
  };
  for (const auto& [json, reason] : cases) {
    auto tok = parse_search_tokenizer(json, "t.json");
    ASSERT_FALSE(tok.has_value()) << reason;
    EXPECT_THAT(tok.error().text, ::testing::HasSubstr(reason));
    EXPECT_THAT(tok.error().text, ::testing::StartsWith("tokenizer t.json: "));
  }
}

TEST(Tokenizer, ReadsFilesAndReportsMissingOnes) {
  const auto dir = std::filesystem::path(QUILO_TEST_TMP) / "embed-tokenizer";
  std::filesystem::create_directories(dir);
  const auto path = dir / "tokenizer.json";
  std::ofstream(path) << small_file().dump(2);
  auto tok = read_search_tokenizer(path);
  ASSERT_TRUE(tok.has_value()) << tok.error().display();
  EXPECT_EQ((*tok)->encode("Hello", false)->ids, (std::vector<std::uint32_t>{4}));

  auto missing = read_search_tokenizer(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::Io);
}

}  // namespace
}  // namespace quilo::embed
