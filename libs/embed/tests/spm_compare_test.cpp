// Our tokenizer against the sentencepiece tools on text they were not trained on: the ids of a
// model trained by spm_train must equal spm_encode's, line for line. The one allowed difference
// is between splits of exactly equal score: sentencepiece adds scores in 32-bit floats, whose
// rounding can rank one of two equal paths above the other, while we add in 64 bits and keep
// the path found first.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed {
namespace {

std::filesystem::path spm_dir() { return QUILO_EMBED_SPM; }

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SpmComparison, IdsMatchSentencepieceOnUnseenText) {
  auto tok = read_search_tokenizer(spm_dir() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error().display();
  const auto texts = read_lines(spm_dir() / "compare.txt");
  const auto expected = read_lines(spm_dir() / "compare.ids");
  ASSERT_EQ(texts.size(), expected.size());
  ASSERT_GT(texts.size(), 1000u);
  std::size_t mismatches = 0, ties = 0, unknown_lines = 0, tokens = 0;
  std::string report;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto enc = (*tok)->encode(texts[i], false);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    std::vector<std::uint32_t> want;
    std::istringstream ids(expected[i]);
    for (std::uint32_t id; ids >> id;) want.push_back(id);
    tokens += want.size();
    for (auto id : want) {
      if (id == (*tok)->model().unk_id()) {
        ++unknown_lines;
        break;
      }
    }
    if (enc->ids != want) {
      const auto& model = (*tok)->model();
      double ours = 0, theirs = 0;
      std::string ours_text, theirs_text;
      for (auto id : enc->ids) {
        ours += model.score(id).value_or(1e9);
        ours_text += model.id_to_token(id).value_or("?");
      }
      for (auto id : want) {
        theirs += model.score(id).value_or(1e9);
        theirs_text += model.id_to_token(id).value_or("?");
      }
      const bool tie =
          ours_text == theirs_text && std::abs(ours - theirs) <= 1e-5 * std::max(1.0, std::abs(ours));
      if (tie) {
        ++ties;
        continue;
      }
      if (++mismatches <= 5) {
        report += fmt::format("line {}: {}\n  ours: {}\n  spm:  {}\n", i + 1, texts[i],
                              fmt::join(enc->ids, " "), expected[i]);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << report;
  EXPECT_LT(ties, texts.size() / 100);
  // The comparison covers unknown characters, not only known pieces.
  EXPECT_GT(unknown_lines, 10u);
  EXPECT_GT(tokens, 50000u);
}

// Where the published pipeline and sentencepiece part ways on purpose: a grapheme cluster shorter
// than six bytes is looked up whole, a longer one character by character, so a half-width kana
// with its sound mark (six bytes) is not composed while "e" with a combining acute is.
TEST(SpmComparison, OnlyShortClustersAreNormalizedWhole) {
  auto tok = read_search_tokenizer(spm_dir() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error().display();
  auto text_of = [&](std::string_view s) {
    std::string out;
    auto enc = (*tok)->encode(s, false);
    EXPECT_TRUE(enc.has_value());
    if (enc) {
      for (const auto& t : enc->tokens) out += t;
    }
    return out;
  };
  EXPECT_EQ(text_of("\uFF8A\uFF9F"), "\u2581\u30CF\u309A");
  EXPECT_EQ(text_of("e\u0301"), "\u2581\u00E9");
}

}  // namespace
}  // namespace quilo::embed
