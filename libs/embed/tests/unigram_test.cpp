#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed {
namespace {

std::vector<std::uint32_t> ids(const std::vector<Token>& tokens) {
  std::vector<std::uint32_t> out;
  for (const auto& t : tokens) out.push_back(t.id);
  return out;
}

UnigramModel small() {
  return UnigramModel({{"<unk>", 0.0},           // 0
                       {"a", -1.0},              // 1
                       {"b", -2.0},              // 2
                       {"ab", -2.5},             // 3
                       {"abc", -10.0},           // 4
                       {"c", -3.0},              // 5
                       {"é", -1.5},              // 6
                       {"\xE2\x96\x81", -1.0}},  // 7
                      0);
}

TEST(Unigram, PicksTheBestScoringSplit) {
  const auto m = small();
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  };
  const Case cases[] = {
      {"", {}},
      // "ab" (-2.5) beats "a"+"b" (-3.0); "abc" (-10) loses to "ab"+"c" (-5.5).
      {"abc", {{3, "ab", 0, 2}, {5, "c", 2, 3}}},
      {"ba", {{2, "b", 0, 1}, {1, "a", 1, 2}}},
      // A run of unknown characters is one unknown token holding their text.
      {"xyz", {{0, "xyz", 0, 3}}},
      {"aµ∂b", {{1, "a", 0, 1}, {0, "µ∂", 1, 6}, {2, "b", 6, 7}}},
      {"éx", {{6, "é", 0, 2}, {0, "x", 2, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.tokenize(c.text), c.tokens) << c.text;
  EXPECT_EQ(m.max_piece_bytes(), 5u);  // "<unk>"
  EXPECT_EQ(m.unk_score(), -20.0);
}

TEST(Unigram, OfEqualPathsTheOneWhoseLastTokenStartsEarlierWins) {
  // "ab" alone and "a"+"b" both score -2; the path ending in "ab" (starting at 0) stays.
  UnigramModel m({{"<unk>", 0}, {"a", -1}, {"b", -1}, {"ab", -2}}, 0);
  EXPECT_EQ(ids(m.tokenize("ab")), (std::vector<std::uint32_t>{3}));
  // Listed the other way round the earlier start still wins.
  UnigramModel n({{"<unk>", 0}, {"ab", -2}, {"a", -1}, {"b", -1}}, 0);
  EXPECT_EQ(ids(n.tokenize("ab")), (std::vector<std::uint32_t>{1}));
}

TEST(Unigram, APieceListedTwiceTakesItsLastListing) {
  UnigramModel m({{"<unk>", 0}, {"a", -5}, {"b", -1}, {"a", -1}}, 0);
  EXPECT_EQ(m.token_to_id("a"), 3u);
  EXPECT_EQ(m.id_to_token(1), "a");
  EXPECT_EQ(m.id_to_token(3), "a");
  EXPECT_EQ(m.vocab_size(), 4u);
  EXPECT_EQ(ids(m.tokenize("ab")), (std::vector<std::uint32_t>{3, 2}));
}

TEST(Unigram, ScoresThatAreNotNumbersPlayNoPartInTheUnknownScore) {
  UnigramModel m({{"<unk>", 0}, {"a", std::numeric_limits<double>::quiet_NaN()}, {"b", -4}}, 0);
  EXPECT_EQ(m.unk_score(), -14.0);
}

}  // namespace
}  // namespace quilo::embed
