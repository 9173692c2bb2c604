#include <gtest/gtest.h>

#include "quilo/ingest/steps/title.hpp"

namespace quilo::ingest {
namespace {

TEST(FoldText, RemovesAccentsCaseAndPunctuation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"R\u00e9sum\u00e9 \u2014 Th\u00e9orie d'Ensemble", "resume theorie d ensemble"},
      {"  STRASSE\u00a0\u00e9t\u00e9!! ", "strasse ete"},
      // Compatibility forms: the ligature and the superscript two become their plain forms.
      {"\ufb01nal x\u00b2", "final x2"},
      {"\u0130stanbul", "istanbul"},
      {"\u65e5\u672c\u8a9e\u3000\u30c6\u30b9\u30c8", "\u65e5\u672c\u8a9e \u30c6\u30b9\u30c8"},
      {"---", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_text(in), out) << in;
}

TEST(ContainsWord, MatchesWholeWordsAndPhrases) {
  EXPECT_TRUE(contains_word("the cv of jane", "cv"));
  EXPECT_TRUE(contains_word("cv", "cv"));
  EXPECT_TRUE(contains_word("a cover letter here", "cover letter"));
  EXPECT_FALSE(contains_word("cvs and more", "cv"));
  EXPECT_FALSE(contains_word("a cover  letter", "cover letter"));
  EXPECT_FALSE(contains_word("", "cv"));
}

TEST(GuessTitle, CutsOneDocumentExtensionAndSpacesTheSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my_paper-final.PDF", "my paper final"},
      {"notes.tar.gz", "notes tar gz"},
      {"Essay.Markdown", "Essay"},
      {"a.b_c-d.md", "a b c d"},
      {"slides.pptx.pdf", "slides pptx"},
      {".pdf", ".pdf"},
      {"__", "__"},
      {"sources/0190/My_Paper.pdf", "sources/0190/My Paper"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(guess_title(in), out) << in;
}

TEST(LooksLikeTitle, JudgesPlausibleTitles) {
  for (const char* yes : {"Deep AIs", "Sparse Attention for Long Documents", "2.5 Notes on rivers",
                          "Input/output of deltas", "Les \u00e9tudes de la mer"})
    EXPECT_TRUE(looks_like_title(yes)) << yes;
  for (const char* no :
       {"Deep AI", "Main findings:", "a/b/c design", "C:\\papers\\river", "see https://example.org",
        "MICROSOFT WORD - thesis", "Untitled document", "Thesis chapter.docx", "1. Results", "a) Setup",
        "12. Notes", "St. Louis field notes", "Slide 10 of the talk", "Titles and more", "Oneword",
        "12345678 9012 ab", "arXiv:2101.01234 preprint"})
    EXPECT_FALSE(looks_like_title(no)) << no;
  std::string forty_one;
  for (int i = 0; i < 41; ++i) forty_one += "word ";
  EXPECT_FALSE(looks_like_title(forty_one));
  EXPECT_FALSE(looks_like_title(std::string(301, 'a') + " b"));
}

TEST(CleanTitle, RemovesDebrisAndATrailingOwnerName) {
  struct Case {
    std::string title;
    std::optional<std::string> owner;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"Sparse Attention for Long Documents Jane Doe", "Jane Doe", "Sparse Attention for Long Documents"},
      // Without an owner only debris goes: U+0002 and its space make a hyphen, controls vanish.
      {"Self\x02 supervised\tlearning\x02X  now", std::nullopt, "Self-supervisedlearning-X now"},
      {"A title\x7f with \xc2\x85 controls", std::nullopt, "A title with controls"},
      // An owner of one piece (or of pieces shorter than two bytes) never cuts.
      {"Sparse Attention for Long Documents Jane", "Jane", "Sparse Attention for Long Documents Jane"},
      {"Sparse Attention for Long Documents J D", "J D", "Sparse Attention for Long Documents J D"},
      // A doubled surname is no pair; the scan goes on to the real one.
      {"Notes on Doe Doe family history Jane Doe", "Jane Doe", "Notes on Doe Doe family history"},
      // The first pair gives a title that fails: nothing is cut and the scan stops.
      {"On Sand Jane Doe notes Jane Doe", "Jane Doe", "On Sand Jane Doe notes Jane Doe"},
      // The scan starts at the third word, so "Jane" at the second leaves no pair there.
      {"Deep Jane Doe and rivers Jane Doe", "Jane Doe", "Deep Jane Doe and rivers"},
      // The first two words are never cut.
      {"Jane Doe", "Jane Doe", "Jane Doe"},
      {"Rivers of the \u00c9cole Jos\u00e9 Garc\u00eda", "Jos\u00e9 Garc\u00eda", "Rivers of the \u00c9cole"},
  };
  for (const auto& c : cases) {
    auto owner = c.owner ? std::optional<std::string_view>(*c.owner) : std::nullopt;
    EXPECT_EQ(clean_title(c.title, owner), c.cleaned) << c.title;
  }
}

TEST(TitleCandidateLines, TrimsNumbersAndArticleLabels) {
  EXPECT_EQ(
      title_candidate_lines("  12 Research Article   Rivers  of  sand \r\n\n\t\nFull Length Article\n3"),
      (std::vector<std::string>{"Rivers of sand", "Full Length Article"}));
  std::string many;
  for (int i = 0; i < 15; ++i) many += "line " + std::string(1, static_cast<char>('a' + i)) + "\n";
  const auto lines = title_candidate_lines(many);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back(), "line j");
  EXPECT_TRUE(title_candidate_lines("").empty());
}

TEST(IsTitleLine, RulesOutBannersQuestionsAndNumbers) {
  EXPECT_TRUE(is_title_line("Sparse Attention for Long Documents"));
  for (const char* no :
       {"Journal of Hydrology 12 (2020)", "Available online 3 May 2020", "Received 3 May",
        "How do rivers carry sand?", "Rivers, lakes, and seas", "Homepage of the rivers project",
        "Rivers that involve sand", "Page 3 of the long report", "2020 2021 2022 2023 ab",
        "Department of Earth Sciences"})
    EXPECT_FALSE(is_title_line(no)) << no;
}

TEST(TitleCase, KeepsSmallWordsSmall) {
  EXPECT_EQ(title_case("DEEP LEARNING FOR THE ANALYSIS OF X-RAYS"),
            "Deep Learning for the Analysis of X-rays");
  EXPECT_EQ(title_case("THE END OF AN ERA"), "The End of an Era");
  EXPECT_EQ(title_case("\u00c9TUDES  \u00c0 PARIS"), "\u00c9tudes \u00c0 Paris");
  // One character may become several.
  EXPECT_EQ(title_case("\u00dfTRASSE"), "SStrasse");
}

TEST(TitleFromText, ReadsTheFirstTitleLine) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"banners only",
       "Journal of Hydrology\nReceived 3 May 2020\nAvailable online 4 June\nVolume 3\nISSN 1234\n"
       "www.example.org\nCopyright 2020\nKeywords: sand\nDepartment of X\nUniversity of Y\n"
       "Sparse Attention for Long Documents",
       std::nullopt},
      {"wrapped",
       "Journal of Hydrology\nA Study of Sparse Attention in\nLong Document Transformers\nJane Doe",
       "A Study of Sparse Attention in Long Document Transformers"},
      {"wrapped, but a number follows", "A Study of Sparse Attention in\nLong Document Transformers 2",
       "A Study of Sparse Attention in"},
      {"ended line", "A Study of Sparse Attention in Depth.\nLong Document Transformers",
       "A Study of Sparse Attention in Depth."},
      {"five words", "Sparse Attention in Long Documents\nFor Transformers and More",
       "Sparse Attention in Long Documents"},
      {"shouting", "NEURAL NETS FOR RIVERS", "Neural Nets for Rivers"},
      {"short shouting", "DEEP NETS\n", "DEEP NETS"},
      {"one small letter", "NEURAL NETs FOR RIVERS", "NEURAL NETs FOR RIVERS"},
      {"numbered label", "1 Research Article Rivers of Sand and Silt", "Rivers of Sand and Silt"},
      {"empty", "", std::nullopt},
      {"no letters", "1234 5678\n!!! ???\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_text(c.text), c.title) << c.name;
}

}  // namespace
}  // namespace quilo::ingest
