// Quotations before citation markers and their check against passages.

#include "quilo/core/cite/quotes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilo::core {
namespace {

// The quotation before the first "[" of the text (the citation marker).
[[nodiscard]] std::optional<std::string> before_marker(std::string_view text) {
  return find_quoted_text(text, text.find('['));
}

TEST(FindQuotedText, ClosingQuoteNearTheMarker) {
  struct Case {
    std::string text;
    std::optional<std::string> quotation;
  };
  const Case cases[] = {
      {"He wrote \"the quick brown fox\". [1]", "the quick brown fox"},
      {"He wrote \u201cthe quick brown fox\u201d. [1]", "the quick brown fox"},
      {"He wrote \u201c  the quick\nbrown fox \u201d [1]", "the quick\nbrown fox"},
      {"\"the quick brown fox\"),. [1]", "the quick brown fox"},
      {"\"the quick brown fox\")),. [1]", std::nullopt},         // five characters after the quote
      {"\"the quick brown fox\" said Smith [1]", std::nullopt},  // the speaker's name follows
      {"\"the quick brown fox\"s [1]", std::nullopt},            // a letter follows the quote
      {"\"the quick brown fox\"2 [1]", std::nullopt},            // a digit follows the quote
      {"\"quick fox\" [1]", std::nullopt},                       // two words
      {"the quick brown fox\u201d [1]", std::nullopt},           // no opening quote
      {"\u201dthe quick brown fox\u201d [1]", std::nullopt},     // a closing quote never opens
      {"\"a\" and \u201cthe quick brown fox\u201d [1]", "the quick brown fox"},
      {"no quotation here at all [1]", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(before_marker(c.text), c.quotation) << c.text;

  // A position past the end means the end; one inside a character backs off to its start.
  EXPECT_EQ(find_quoted_text("\"one two three\"", 1000), "one two three");
  std::string cut = "\"one two three\"\u00e9";
  EXPECT_EQ(find_quoted_text(cut, cut.size() - 1), "one two three");
}

TEST(FindQuotedText, LengthLimit) {
  std::string words = "one two ";
  std::string exact = words + std::string(kMaxQuotationBytes - words.size(), 'x');
  ASSERT_EQ(exact.size(), 1200u);
  EXPECT_EQ(find_quoted_text("\"" + exact + "\"", std::string::npos), exact);
  EXPECT_EQ(find_quoted_text("\"" + exact + "x\"", std::string::npos), std::nullopt);
}

TEST(NormalizeForQuote, ComparisonForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  It\u2019s   A \u201cTest\u201d\n\tcase. ", "it's a \"test\" case"},
      {"hyphen-\nated words", "hyphenated words"},
      {"soft\u00adhyphen", "softhyphen"},
      {"10\u201320 \u2014 x \u2212 y", "10-20 - x - y"},
      {"\u00abGuillemets\u00bb", "guillemets"},
      {"...!\"(Start) end?!\"", "start) end"},
      {"50%.", "50%"},
      {"'quoted'", "'quoted'"},
      {"\u039f\u0394\u039f\u03a3 \u0130",
       "\u03bf\u03b4\u03bf\u03c3 i\u0307"},  // letter by letter, no final-sigma context
      {"\u2026", "\u2026"},
      {"?!.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_for_quote(c.in), c.out) << c.in;
}

TEST(QuoteMatchesPassage, FragmentsInOrder) {
  const std::string passage =
      "The results\u2014as we show in Section 4\u2014are robust: the model\u2019s error falls by half when the "
      "data set grows, and it stays low across re-\nsampled runs.";
  struct Case {
    std::string quotation;
    bool matches;
  };
  const Case cases[] = {
      {"the results\u2014as we show in section 4\u2014are robust", true},
      {"The results\u2013as we show in Section 4\u2013are robust", true},
      {"the model's error falls by half", true},
      {"the model\u2019s error falls by half", true},
      {"it stays low across resampled runs", true},
      {"it stays low across re\u00adsampled runs", true},
      {"The results \u2026 are robust", true},
      {"The results [\u2026] the model\u2019s error", true},
      {"The results [...] falls by half", true},
      {"The results ... stays low", true},
      {"the [model\u2019s] error falls", true},
      {"stays low \u2026 The results", false},  // the fragments only in the other order
      {"the model\u2019s error falls by a third", false},
      {"\u2026 [...] ...", true},
      {"?!", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_matches_passage(c.quotation, passage), c.matches) << c.quotation;
}

TEST(QuoteMatchesPassage, AcrossLineBreaksAndSpaces) {
  EXPECT_TRUE(quote_matches_passage("the quick brown fox jumps", "THE  quick\r\nbrown\n\tfox jumps over"));
  EXPECT_TRUE(quote_matches_passage("the experiment succeeded", "the experi-\nment succeeded"));
  EXPECT_FALSE(quote_matches_passage("the quick red fox", "the quick brown fox"));
}

}  // namespace
}  // namespace quilo::core
