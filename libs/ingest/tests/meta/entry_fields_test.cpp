#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quilo/ingest/meta/references.hpp"

namespace quilo::ingest::meta {
namespace {

using Opt = std::optional<std::string>;

struct EntryCase {
  std::string text;
  Opt label;  // of the raw entry
  bool last_year_wins;
  Opt authors;
  std::optional<std::int64_t> year;
  Opt title;
  Opt out_label;
  Opt doi;
};

TEST(ReferenceEntry, ReadsEachRouteToAuthorsAndTitle) {
  const EntryCase cases[] = {
      // Author block before the year in brackets.
      {"Smith, J., Lee, K. (2019). Deep learning for cats. Journal of Cats, 12, 34-56.",
       {},
       false,
       "Smith, J., Lee, K",
       2019,
       "Deep learning for cats",
       "Smith and Lee 2019",
       {}},
      // Initials first, the title up to the comma before a year in brackets.
      {"J. Smith, K. Lee, and M. Chen, Title of the paper, Journal 12 (2019) 34-56.",
       {},
       false,
       "J. Smith, K. Lee, and M. Chen",
       2019,
       "Title of the paper",
       "Smith et al. 2019",
       {}},
      // A quoted title; the list's own label stays.
      {"J. Smith and K. Lee, “Deep learning for cats,” in Proc. Cat Conference, 2019, pp. 1-8.",
       "12",
       true,
       "J. Smith and K. Lee",
       2019,
       "Deep learning for cats",
       "12",
       {}},
      // The last full stop whose text before it reads as authors; a DOI broken after its slash.
      {"Smith J, Lee K, Chen M. A study of the growth of cats. Cat Journal. 2018;12:34-56. doi:10.1038/ nature12345",
       {},
       false,
       "Smith J, Lee K, Chen M",
       2018,
       "A study of the growth of cats",
       "Smith et al. 2018",
       "10.1038/nature12345"},
      {"Smith, J. 2019. A study of cats and dogs. Journal of Pets 3: 1-9. doi. org/10.1234/ABC.2019.001).",
       {},
       false,
       "Smith, J",
       2019,
       "A study of cats and dogs",
       "Smith 2019",
       "10.1234/abc.2019.001"},
      // The title search starts after the year's digits, and «a).» is no title.
      {"Smith, J. (2019a). Cats in the city. Urban Studies, 4.",
       {},
       false,
       "Smith, J",
       2019,
       {},
       "Smith 2019",
       {}},
      {"Smith, J., Lee, K., Chen, M. et al. (2020) Big cats in small towns. Cats 1, 2-3 (2020).",
       {},
       false,
       "Smith, J., Lee, K., Chen, M. et al",
       2020,
       "Big cats in small towns",
       "Smith et al. 2020",
       {}},
      // Initials first without a year in brackets, as numbered styles print books and theses.
      {"E. Whitfield, Catalogues and Their Makers. London: Greyfriars, 1975.",
       "13",
       true,
       "E. Whitfield",
       1975,
       "Catalogues and Their Makers",
       "13",
       {}},
      {"P. Harrison, R. Clarke, and S. Bennett, Bibliographic Control in the Electronic Age. Edinburgh: Marsh, 1992.",
       {},
       true,
       "P. Harrison, R. Clarke, and S. Bennett",
       1992,
       "Bibliographic Control in the Electronic Age",
       "Harrison et al. 1992",
       {}},
      // A title whose first word is followed by a comma still ends the author list before it.
      {"Amira Hassan, Karim Youssef, and Nour Saleh. Readers, notes and the problem of forgetting what was "
       "read. Journal of Learning Technologies, 11(2):66–81, 2023. doi: 10.5555/jlt.11.2.66.",
       "27",
       true,
       "Amira Hassan, Karim Youssef, and Nour Saleh",
       2023,
       "Readers, notes and the problem of forgetting what was read",
       "27",
       "10.5555/jlt.11.2.66"},
      // In a numbered list the last free year counts, in an author-year list the first.
      {"A. Author, Some title here, Conf. 2015, 2016, 2017.", "3", true, {}, 2017, {}, "3", {}},
      {"A. Author, Some title here, Conf. 2015, 2016, 2017.", {}, false, {}, 2015, {}, {}, {}},
      // Digits inside a DOI or a link are never a year.
      {"Knuth, D. E. The art of computer programming. Addison-Wesley. https://example.org/2012/x 10.1000/1999.5",
       {},
       false,
       "Knuth, D. E",
       {},
       "The art of computer programming",
       "Knuth",
       "10.1000/1999.5"},
  };
  for (const EntryCase& c : cases) {
    auto r = parse_reference_entry(RawEntry{c.text, c.label, 4}, c.last_year_wins);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->authors, c.authors) << c.text;
    EXPECT_EQ(r->year, c.year) << c.text;
    EXPECT_EQ(r->title, c.title) << c.text;
    EXPECT_EQ(r->label, c.out_label) << c.text;
    EXPECT_EQ(r->doi, c.doi) << c.text;
    EXPECT_EQ(r->page, 4) << c.text;
  }
}

TEST(ReferenceEntry, NormalisesTheRawTextAndDropsEntriesWithFewLetters) {
  auto r = parse_reference_entry(RawEntry{"  Lee,\tK.\n(2001).\x01 A  title\u00a0of things. Here.", {}, {}},
                                 false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "Lee, K. (2001). A title of things. Here.");
  EXPECT_FALSE(parse_reference_entry(RawEntry{"[12] 2019.", {}, {}}, true));
  EXPECT_FALSE(parse_reference_entry(RawEntry{"Abc, 1999, defg", {}, {}}, true));
  EXPECT_TRUE(parse_reference_entry(RawEntry{"Abcd, 1999, efgh", {}, {}}, true));
}

TEST(ReferenceEntry, FindsTheYearByItsRules) {
  struct Case {
    std::string text;
    bool last;
    std::optional<std::int64_t> year;
  };
  const Case cases[] = {
      {"(2031) 2019", false, std::nullopt},  // a bracketed year past the bound: no year at all
      {"1999 2000", true, 1999},             // one space serves only one match
      {"in 1899 and 2100 and 2026.", false, 2026},
      {"x (2020) then (2019)", false, 2020},
      {"2018, 2019, 2031", true, 2019},
      {"19999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto y = find_entry_year(c.text, c.last, 2027);
    EXPECT_EQ(y ? std::optional<std::int64_t>(y->year) : std::nullopt, c.year) << c.text;
  }
  auto y = find_entry_year("Smith (2019a).", false, 2027);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->start, 7u);
  EXPECT_EQ(y->end, 11u);
}

TEST(ReferenceEntry, FindsDoisWithBrokenLinesAndTrailingMarks) {
  struct Case {
    std::string text;
    Opt doi;
  };
  const Case cases[] = {
      {"10.1000/abc- def- ghi", "10.1000/abc-def-"},  // only the first gap closes; '-' stays
      {"10.1000/ABC 2019", "10.1000/abc"},            // the part before the gap does not end in a joiner
      {"(10.1000/abc(1))", "10.1000/abc(1)"},
      {"10.1234/a.", "10.1234/a"},
      {"10.1234/..", std::nullopt},  // eight bytes once the full stops go
      {"DOI: 10.1145/3290605.3300233’.", "10.1145/3290605.3300233"},
      {"https://doi. org/10.5555/Q.1”", "10.5555/q.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_entry_doi(c.text), c.doi) << c.text;
}

TEST(ReferenceEntry, SentenceEndsSkipInitialsAndAbbreviations) {
  std::string text = "Use e.g. cats. Then J. Smith did it. Vol. 3! A?";
  auto ends = sentence_ends(text);
  std::vector<std::size_t> want = {text.find("cats.") + 5, text.find("it.") + 3, text.find("3!") + 2};
  EXPECT_EQ(ends, want);
}

TEST(ReferenceEntry, AuthorBlocksAndTitlesAreCheckedAndCleaned) {
  EXPECT_EQ(clean_author_block("Smith J, Lee K, Science"), "Smith J, Lee K");
  EXPECT_EQ(clean_author_block("Smith, J., Lee, K., Nature"), "Smith, J., Lee, K., Nature");
  EXPECT_EQ(clean_author_block("Müller, H. and van der Berg, J. ("), "Müller, H. and van der Berg, J");
  EXPECT_FALSE(clean_author_block("van der Berg, J."));
  EXPECT_FALSE(clean_author_block("Smith, J. 2019"));
  EXPECT_FALSE(clean_author_block("Smith, J. Deep nets work. Lee"));
  EXPECT_FALSE(clean_author_block("Smith, J. with friends"));
  EXPECT_FALSE(clean_author_block("SMITH, J"));

  EXPECT_EQ(title_candidate(" “Learning to rank,” "), "Learning to rank");
  EXPECT_FALSE(title_candidate("Smith, John"));
  EXPECT_FALSE(title_candidate("In Proceedings of the Conference"));
  EXPECT_FALSE(title_candidate("Pages pp. 1-9 of something"));
  EXPECT_FALSE(title_candidate("Monograph"));
  EXPECT_FALSE(title_candidate("12 34 56 78 90 ab"));
  EXPECT_FALSE(title_candidate("Smith, J., Lee, K., Chen, M"));
}

TEST(ReferenceEntry, LabelsAndInitialsFollowTheirRules) {
  EXPECT_EQ(author_year_label("Smith, J., van der Berg, K", 2019), "Smith and van der Berg 2019");
  EXPECT_EQ(author_year_label("J. Smith", std::nullopt), "Smith");
  EXPECT_EQ(author_year_label("Smith et al.", 2001), "Smith et al. 2001");
  EXPECT_EQ(author_year_label("A. Smith, B. Jones & C. Wu", 2001), "Smith et al. 2001");
  EXPECT_FALSE(author_year_label("J., K.", 2001));
  for (const char* yes : {"J.", "J.K.", "J.-P.", "WHO", "JK"}) EXPECT_TRUE(is_initials(yes)) << yes;
  for (const char* no : {"Smith", "ABCD", "", "j."}) EXPECT_FALSE(is_initials(no)) << no;
  EXPECT_EQ(author_name_pieces("Smith, J.; Lee and and Park & Wu"),
            (std::vector<std::string>{"Smith", "J.", "Lee", "Park", "Wu"}));
}

}  // namespace
}  // namespace quilo::ingest::meta
