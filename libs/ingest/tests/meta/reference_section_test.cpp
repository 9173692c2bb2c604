#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/ingest/meta/references.hpp"

namespace quilo::ingest::meta {
namespace {

std::vector<std::string> labels(const std::vector<core::SourceReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.label.value_or("-"));
  return out;
}

TextSection section(std::string text, std::vector<std::pair<std::size_t, std::int64_t>> pages = {}) {
  return TextSection{std::move(text), std::move(pages), std::string("References"), std::nullopt};
}

TEST(ReferenceSection, TellsTheListLayouts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"bracket labels",
       "[Smi19] J. Smith. Learning about cats. Cat Press, 2019.\n"
       "[Lee20a] K. Lee. Dogs and their owners. Dog Journal, 2020.\n"
       "[Wan21] L. Wang. Birds in the city at night. Bird Letters, 2021.",
       {"Smi19", "Lee20a", "Wan21"}},
      {"two labels are no label list, and no other layout either",
       "[Smi19] J. Smith. Learning about cats. Cat Press, 2019.\n"
       "[Lee20] K. Lee. Dogs and their owners. Dog Journal, 2020.",
       {}},
      {"dotted numbers",
       "1. Smith, J. Learning about cats. Cat Press, 2019.\n"
       "2. Lee, K. Dogs and their owners. Dog Journal, 2020.\n"
       "3. Wang, L. Birds in the city at night. Bird Letters, 2021.",
       {"1", "2", "3"}},
      {"bracket numbers with gaps of up to four",
       "[1] Smith, J. Learning about cats. Cat Press, 2019.\n"
       "[2] Lee, K. Dogs and their owners. Dog Journal, 2020.\n"
       "[4] Wang, L. Birds in the city at night. Bird Letters, 2021.\n"
       "[8] Chen, M. Fish that climb trees. Fish Review, 2018.",
       {"1", "2", "4", "8"}},
      {"bare numbers",
       "1 Smith J, Lee K. Learning about cats. Cat Press; 2019.\n"
       "2 Lee K. Dogs and their owners. Dog Journal; 2020.\n"
       "3 Wang L. Birds in the city at night. Bird Letters; 2021.",
       {"1", "2", "3"}},
      {"zero-padded brackets are taken as brackets but never found",
       "[01] Smith, J. Learning about cats. Cat Press, 2019.\n"
       "[02] Lee, K. Dogs and their owners. Dog Journal, 2020.\n"
       "[03] Wang, L. Birds in the city at night. Bird Letters, 2021.",
       {}},
      {"a walk that starts at a later marker loses the entries before it",
       "Smith, J. Learning about cats. Cat Press, 2019. [1] [2] [3]\n"
       "[5] Lee, K. Dogs and their owners. Dog Journal, 2020.\n"
       "[6] Wang, L. Birds in the city at night. Bird Letters, 2021.",
       {"5", "6"}},
      {"alpha labels of names with an apostrophe, a particle or more than three authors",
       "[O’S09] A. O’Sullivan. The persistence of broken links. Web Archiving, 2009.\n"
       "[vdBdV16] J. van der Berg and A. de Vries. Deduplicating records. IR Quarterly, 2016.\n"
       "[CPR+23] W. Chen, S. Park, G. Rossi, and P. Kowalski. Models as managers. Preprint, 2023.",
       {"O’S09", "vdBdV16", "CPR+23"}},
      {"bracketed author-year labels at the start of lines",
       "[Adeyemi and Eze, 2019] Adeyemi, T. and Eze, N. (2019). Measuring reuse. Journal of Data, 4:1-8.\n"
       "[Brandt et al., 2019] Brandt, L., Mensah, K. O., and Lindqvist, S. (2019). Sparse ranking of\n"
       "citations. In Proceedings, pages 45-54. See also [Other, 2001] in the text.\n"
       "[van der Berg and de Vries, 2016] van der Berg, J. and de Vries, A. (2016). Deduplicating.",
       {"Adeyemi and Eze, 2019", "Brandt et al., 2019", "van der Berg and de Vries, 2016"}},
      {"author-year entries with given names first, single authors and particles",
       "Tunde Adeyemi and Ngozi Eze. Measuring the reuse of data. Journal of Data, 4:101-118, 2019.\n"
       "Erik Andersson. Why researchers keep their own copies of papers. Library Letters, 60:77-85, 2011.\n"
       "Jan van der Berg and Anouk de Vries. Deduplicating records. IR Quarterly, 31(2):201-223, 2016.",
       {"Adeyemi and Eze 2019", "Andersson 2011", "Berg and Vries 2016"}},
      {"markers in other digits count as none: the lines are then no author-year entries either",
       "١. Smith, J. Learning about cats. Cat Press, 2019.\n"
       "٢. Lee, K. Dogs and their owners. Dog Journal, 2020.\n"
       "٣. Wang, L. Birds in the city at night. Bird Letters, 2021.",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(parse_reference_section(section(c.text))), c.labels) << c.name;
}

TEST(ReferenceSection, AcceptsDottedMarkersMidLineOnlyAfterAFullStop) {
  auto refs = parse_reference_section(section(
      "1. Smith, J. Learning about cats. Cat Press, 2019. 2. Lee, K. Dogs and owners. Dog Journal, 2020.\n"
      "3. Wang, L. Birds in the city at night. Bird Letters, 2021. 4. Chen, M. Fish that climb. 2018.\n"
      "5. Park, S. Snails and their speed. Slow Letters, 2017 6. Kim, H. Not a marker here. 2016."));
  ASSERT_EQ(labels(refs), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(refs[1].raw, "Lee, K. Dogs and owners. Dog Journal, 2020.");
  EXPECT_NE(refs[4].raw.find("6. Kim"), std::string::npos);
  // 1, 2, 3 then 9: the walk stops and entry 3 runs to the end.
  auto gap = parse_reference_section(section(
      "[1] Smith, J. Learning about cats. Cat Press, 2019.\n[2] Lee, K. Dogs and owners. Dog Journal, 2020.\n"
      "[3] Wang, L. Birds in the city. Bird Letters, 2021.\n[9] Chen, M. Fish that climb. Fish Review, 2018."));
  ASSERT_EQ(labels(gap), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(gap[2].raw.find("[9] Chen"), std::string::npos);
}

TEST(ReferenceSection, DropsRunningHeadsPageNumbersAndShortLines) {
  // An entry broken across a page: the journal's running head and the page number between its
  // halves vanish, and the entry keeps the page it starts on.
  std::string text =
      "Journal of Examples 12 (2019)\n"
      "[1] Smith, J. Learning about cats. Cat Press, 2019.\n"
      "[2] Lee, K. Dogs and their owners in a long\n"
      "- 12 -\n\n"
      "Journal of Examples 12 (2019)\n"
      "Page 3 of 10\n"
      "title that goes on. Dog Journal, 2020.\n"
      "[5]\n"
      "[3] Wang, L. Birds in the city at night. Bird Letters, 2021.\n"
      "17";
  const std::size_t second = text.find("Journal of Examples", 5);
  auto refs = parse_reference_section(section(text, {{0, 2}, {second, 3}}));
  ASSERT_EQ(labels(refs), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(refs[1].raw, "Lee, K. Dogs and their owners in a long title that goes on. Dog Journal, 2020.");
  EXPECT_EQ(refs[1].page, 2);
  EXPECT_EQ(refs[2].page, 3);
  // A repeated line that begins with a marker is an entry, not a running head.
  auto repeated = parse_reference_section(section(
      "1. Smith, J. Learning about cats. Cat Press, 2019.\n2. Lee, K. Dogs and owners. Dog Journal, 2020.\n"
      "3. Wang, L. Birds in the city. Bird Letters, 2021.\n1. Smith, J. Learning about cats. Cat Press, 2019."));
  ASSERT_EQ(labels(repeated), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(repeated[2].raw.find("1. Smith"), std::string::npos);
}

TEST(ReferenceSection, SplitsAuthorYearLinesAtAuthorsAfterAYear) {
  auto refs = parse_reference_section(section(
      "Some words before the list that belong to nothing.\n"
      "Smith, J. (2019). Title one. Journal 5, 1-10. Lee, K., Park, S. (2020). Title two. Journal 6, 2-3.\n"
      "Wang, L. 2021. Birds in the city at night: a long\n"
      "study of owls. Bird Letters 3, 4-5.\n"
      "Brown, A., & Green, B. (2018). Fish that climb trees. Fish Review, 7(2), 11-19."));
  ASSERT_EQ(labels(refs), (std::vector<std::string>{"Smith 2019", "Lee and Park 2020", "Wang 2021",
                                                    "Brown and Green 2018"}));
  EXPECT_EQ(refs[2].title, "Birds in the city at night: a long study of owls");
  // Without a year before «Lee, K.,» the line stays one entry.
  auto one = parse_reference_section(
      section("Smith, J. Title one. Journal 5, 1-10. Lee, K., Park, S. (2020). Title two. Journal 6, 2-3."));
  ASSERT_EQ(one.size(), 1u);
}

TEST(ReferenceSection, CutsLongEntriesAtAParagraphWithinTheirFirst1200Bytes) {
  std::string words;
  while (words.size() < 900) words += "more words of a note that runs on ";
  std::string text = "[1] Smith, J. Learning about cats. Cat Press, 2019. " + words + "\n\n" +
                     "Next paragraph " + words + words +
                     "\n[2] Lee, K. Dogs. Dog Journal, 2020.\n[3] Wang, L. Owls. Bird Letters, 2021.";
  auto refs = parse_reference_section(section(text));
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_LE(refs[0].raw.size(), 1200u);
  EXPECT_EQ(refs[0].raw.find("Next paragraph"), std::string::npos);
}

TEST(ReferenceSection, AHostileSectionStaysBounded) {
  // One endless author-year entry and a flood of markers: both end in well under a second.
  std::string endless = "Smith, J. A title of a work";
  for (int i = 0; i < 20000; ++i) endless += "\nand more text without end";
  auto one = parse_reference_section(section(endless));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_LE(one[0].raw.size(), 1200u);
  std::string markers;
  for (int i = 1; i < 20000; ++i) markers += "[" + std::to_string(i % 9999 + 1) + "] Abcd efgh ijkl 2001.\n";
  EXPECT_FALSE(parse_reference_section(section(markers)).empty());
}

TEST(ReferenceSection, RecognisesReferenceHeadings) {
  for (const char* yes : {"References", "7 References", "4.2. Bibliography", "VII. Works Cited",
                          "Literature cited", "References and notes.", "  REFERENCES  ", "Reference List"})
    EXPECT_TRUE(is_references_heading(yes)) << yes;
  for (const char* no : {"Further references", "References cited in the text", "References:", "8 Appendix"})
    EXPECT_FALSE(is_references_heading(no)) << no;
}

TEST(SplitSections, CutsPageTextAtHeadingLinesAndKeepsPages) {
  std::vector<core::Segment> pages = {
      {core::SegmentKind::Page,
       1,
       {},
       {},
       {},
       {},
       "Intro text here.\nMore intro.\n\nReferences\n[1] Smith, J. One."},
      {core::SegmentKind::Page, 2, {}, {}, {}, {}, "[2] Lee, K. Two.\nAppendix A Proofs\nLemma text."},
  };
  auto sections = split_sections(pages);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[1].heading, "References");
  EXPECT_EQ(sections[1].text, "[1] Smith, J. One.\n\n[2] Lee, K. Two.");
  ASSERT_EQ(sections[1].pages.size(), 2u);
  EXPECT_EQ(sections[1].pages[1], (std::pair<std::size_t, std::int64_t>{20, 2}));
  EXPECT_EQ(sections[2].heading, "Appendix A Proofs");
}

}  // namespace
}  // namespace quilo::ingest::meta

namespace quilo::ingest::meta {
namespace {

TEST(TextServices, JoinTitleLinesAndJudgeTitles) {
  struct Join {
    const char* buffer;
    const char* line;
    const char* out;
  };
  const Join joins[] = {
      {"exam-", "ple of", "example of"},  {"state-of-the-", "art methods", "state-of-the-art methods"},
      {"page 12-", "13", "page 12- 13"},  {"Smith-", "Jones", "Smith- Jones"},
      {"soft\u00AD", "ware", "software"}, {"", "  first  ", "first"},
  };
  for (const Join& j : joins) {
    std::string buffer = j.buffer;
    push_text_line(buffer, j.line);
    EXPECT_EQ(buffer, j.out) << j.buffer << " + " << j.line;
  }
  for (const char* yes : {"Finding the Same Paper Twice", "Über die Theorie der Zahlen"})
    EXPECT_TRUE(looks_like_title(yes)) << yes;
  for (const char* no : {"1. Introduction here", "Microsoft Word - draft.docx", "paper.pdf", "Short",
                         "http://example.org/a/b", "Contents:", "12345 67890 12345", "Title of the thing"})
    EXPECT_FALSE(looks_like_title(no)) << no;
  EXPECT_EQ(normalize_for_match("Déjà  Vu: the ﬁrst (2nd) ed."), "deja vu the first 2nd ed");
  EXPECT_EQ(safe_file_name("../../etc/CON.pdf", "pdf"), "_CON.pdf");
  EXPECT_EQ(safe_file_name("a<b>:c?.PDF", "pdf"), "abc.pdf");
  EXPECT_EQ(safe_file_name("...", "pdf"), "paper.pdf");
}

}  // namespace
}  // namespace quilo::ingest::meta
