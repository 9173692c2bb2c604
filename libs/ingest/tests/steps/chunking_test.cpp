#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "quilo/base/text.hpp"
#include "quilo/ingest/steps/chunking.hpp"

namespace quilo::ingest {
namespace {

core::Segment page(std::int64_t number, std::string text, std::optional<std::string> heading = std::nullopt) {
  core::Segment s;
  s.kind = core::SegmentKind::Page;
  s.page = number;
  s.text = std::move(text);
  s.heading = std::move(heading);
  return s;
}

// Every character a piece: what a tokenizer does with text it does not know.
class CharacterCounter final : public TokenCounter {
 public:
  explicit CharacterCounter(float per_piece = 1.0f) : per_piece_(per_piece) {}
  std::vector<Piece> pieces(std::string_view text) const override {
    std::vector<Piece> out;
    for (auto it = text::code_points(text).begin(); it != text::code_points(text).end(); ++it)
      out.emplace_back(it.offset(), it.offset() + it.size());
    return out;
  }
  float tokens_per_piece() const override { return per_piece_; }

 private:
  float per_piece_;
};

// The estimate, but weighing pieces as told.
class WeightedEstimate final : public TokenCounter {
 public:
  explicit WeightedEstimate(float per_piece) : per_piece_(per_piece) {}
  std::vector<Piece> pieces(std::string_view text) const override { return EstimateCounter().pieces(text); }
  float tokens_per_piece() const override { return per_piece_; }

 private:
  float per_piece_;
};

std::string words(std::size_t n, std::string_view word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(NormalizeHeading, TrimsStopsCollapsesAndLowers) {
  EXPECT_EQ(normalize_heading("  3.  Related   Work.. "), "3. related work");
  EXPECT_EQ(normalize_heading("\u00c9TUDE"), "\u00e9tude");
  EXPECT_EQ(normalize_heading("..."), "");
}

TEST(BuildSections, HeadingLinesOpenSectionsAndStayOutOfTheText) {
  auto sections = build_sections({page(1, "Abstract\n\nWe study rivers.\n\n1 Introduction\n\nRivers flow.")});
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].heading, "Abstract");
  EXPECT_EQ(sections[0].text, "We study rivers.");
  EXPECT_EQ(sections[1].heading, "1 Introduction");
  EXPECT_EQ(sections[1].text, "Rivers flow.");
  EXPECT_EQ(sections[1].marks, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 1}}));
}

TEST(BuildSections, NumberedLinesInTheFrontMatterAreText) {
  // Before any heading-like paragraph on the first page, a numbered line is an affiliation.
  auto front = build_sections({page(1, "1 University of Somewhere\n\nSome text here.")});
  ASSERT_EQ(front.size(), 1u);
  EXPECT_FALSE(front[0].heading);
  EXPECT_EQ(front[0].text, "1 University of Somewhere\n\nSome text here.");
  // Page 3 is past the front matter.
  auto later = build_sections({page(3, "1 University of Somewhere\n\nSome text here.")});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].heading, "1 University of Somewhere");
  EXPECT_EQ(later[0].text, "Some text here.");
}

TEST(BuildSections, DecidesWhichParagraphsAreHeadingLines) {
  struct Case {
    std::string paragraph;
    std::vector<core::Segment> before;  // earlier segments (their headings are known)
    bool heading;
  };
  const auto known_results = std::vector<core::Segment>{page(2, "Some body text.", "Results")};
  const auto past_front = std::vector<core::Segment>{page(2, "Intro\n\nSome body text.", "Introduction")};
  const std::vector<Case> cases = {
      {"Results", {}, true},
      {"Results.", {}, false},
      {"Results.", known_results, true},
      {"2. Results.", past_front, true},
      {"2. Results.", {}, false},
      {"The results are as follows:", past_front, false},
      {"Done,", past_front, false},
      {"IV", past_front, false},
      {"3.2 Training data", past_front, true},
      {"3.2 training data", past_front, false},
      {"12345", past_front, false},
      {"Appendix B", {}, true},
      {"B Appendix", {}, true},
      {"Conclusions\nand more", {}, false},
      // 13 words never make a heading line, even when a segment carries them as its heading.
      {words(13, "Results"), {page(2, "x", words(13, "Results"))}, false},
  };
  for (const auto& c : cases) {
    auto segments = c.before;
    segments.push_back(page(1, "Lead paragraph.\n\n" + c.paragraph + "\n\nAfter it."));
    const auto sections = build_sections(segments);
    const Section* last = sections.empty() ? nullptr : &sections.back();
    ASSERT_TRUE(last && last->text.ends_with("After it.")) << c.paragraph;
    if (c.heading) {
      EXPECT_EQ(last->heading, c.paragraph);
      EXPECT_EQ(last->text, "After it.");
    } else {
      EXPECT_NE(last->text.find(c.paragraph + "\n\nAfter it."), std::string::npos) << c.paragraph;
    }
  }
}

TEST(BuildSections, SegmentHeadingsAndEmptySections) {
  auto sections = build_sections({
      page(1, "Methods\n\nResults\n\nIt worked."),
      page(2, "More of it.", "results"),  // the same heading: continues
      page(3, "Fresh start.", "Discussion"),
      page(4, "   \n\n  ", "Empty"),
  });
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].heading, "Results");
  EXPECT_EQ(sections[0].text, "It worked.\n\nMore of it.");
  EXPECT_EQ(sections[0].marks, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 1}, {12, 2}}));
  EXPECT_EQ(sections[1].heading, "Discussion");
  EXPECT_EQ(sections[1].marks, (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 3}}));
  // Blank lines with spaces and Windows line ends split paragraphs too.
  auto split = build_sections({page(5, "One.\r\n  \r\nTwo.")});
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].text, "One.\n\nTwo.");
}

TEST(ContextHeader, NamesTitleHeadingAndPlace) {
  struct Case {
    std::string title;
    std::optional<std::string> heading;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> ms;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"A Study of Rivers", "3 Methods", 4, std::nullopt,
       "[A Study of Rivers \u00b7 3 Methods \u2014 p. 4]\n"},
      {"Lecture 5", std::nullopt, std::nullopt, 3'723'000, "[Lecture 5 \u2014 1:02:03]\n"},
      {"", std::nullopt, 7, std::nullopt, "[p. 7]\n"},
      {"  ", "  ", std::nullopt, std::nullopt, ""},
      {"T", std::nullopt, std::nullopt, 65'999, "[T \u2014 1:05]\n"},
      {"T", std::nullopt, std::nullopt, -5, "[T \u2014 0:00]\n"},
      {"T", "H", 2, 1000, "[T \u00b7 H \u2014 p. 2]\n"},
      {" T ", " H ", std::nullopt, std::nullopt, "[T \u00b7 H]\n"},
  };
  for (const auto& c : cases) {
    Chunk chunk;
    chunk.heading = c.heading;
    chunk.page_start = c.page;
    chunk.start_ms = c.ms;
    EXPECT_EQ(context_header(c.title, chunk), c.header) << c.title;
  }
}

TEST(ChunkWindow, SizesWindowsInModelTokens) {
  // "passage: " is two estimate pieces; "[" 16 words "]" eighteen more.
  const std::string header = "[" + words(16) + "]";
  EXPECT_EQ(chunk_window(header, WeightedEstimate(1.0f)), (Window{400, 40}));
  // 377 - 20 leaves 357: the size is 296, the slack 40.
  EXPECT_EQ(chunk_window(header, WeightedEstimate(1.35f)), (Window{296, 40}));
  // A ratio below one counts as one.
  EXPECT_EQ(chunk_window(header, WeightedEstimate(0.5f)), (Window{400, 40}));
  // A header that eats the budget never shrinks a window below 100 tokens.
  EXPECT_EQ(chunk_window(words(450), WeightedEstimate(1.0f)), (Window{100, 0}));
  EXPECT_EQ(chunk_window(words(300), WeightedEstimate(1.0f)), (Window{208, 0}));
}

TEST(ChunkSection, ASmallSectionIsOneChunk) {
  Section s;
  s.text = words(440);
  s.heading = "Methods";
  s.anchor = "sec-2";
  std::vector<Chunk> out;
  chunk_section(s, "", EstimateCounter(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, s.text);
  EXPECT_EQ(out[0].token_count, 440u);
  EXPECT_EQ(out[0].heading, "Methods");
  EXPECT_EQ(out[0].anchor, "sec-2");
  EXPECT_FALSE(out[0].page_start);
  EXPECT_FALSE(out[0].start_ms);
}

TEST(ChunkSection, TextWithoutSpacesIsCutAtTheWindowWithoutOverlap) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "\u6587";
  Section s;
  s.text = text;
  std::vector<Chunk> out;
  chunk_section(s, "", CharacterCounter(), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].token_count, 400u);
  EXPECT_EQ(out[1].token_count, 400u);
  EXPECT_EQ(out[2].token_count, 200u);
  EXPECT_EQ(out[0].text + out[1].text + out[2].text, text);
}

TEST(ChunkSection, ProseOverlapsByAtMostSixtyPiecesAndStartsAtWords) {
  Section s;
  for (int i = 0; i < 300; ++i) s.text += fmt::format("Sentence number {} has words. ", i);
  s.text.pop_back();
  std::vector<Chunk> out;
  chunk_section(s, "Title", EstimateCounter(), out);
  ASSERT_GE(out.size(), 3u);
  std::size_t covered_to = 0;
  std::size_t previous_at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = s.text.find(out[i].text, i == 0 ? 0 : previous_at + 1);
    previous_at = at;
    ASSERT_NE(at, std::string::npos) << i;
    // Each chunk starts at a word and, past the first, ends at a sentence end.
    EXPECT_TRUE(at == 0 || s.text[at - 1] == ' ') << i;
    if (i + 1 < out.size()) { EXPECT_TRUE(out[i].text.ends_with('.')) << i; }
    if (i > 0) {
      ASSERT_LE(at, covered_to) << "a gap before chunk " << i;
      const std::size_t overlap = EstimateCounter().count(s.text.substr(at, covered_to - at));
      EXPECT_LE(overlap, 60u) << i;
      EXPECT_GT(overlap, 0u) << i;
    }
    EXPECT_LE(out[i].token_count, 440u) << i;
    covered_to = at + out[i].text.size();
  }
  EXPECT_EQ(covered_to, s.text.size());
}

TEST(ChunkSection, AHugeSectionStaysWithinTheWindows) {
  Section s;
  for (int i = 0; i < 40'000; ++i) s.text += "Rivers carry sand and silt to the sea every year. ";
  std::vector<Chunk> out;
  chunk_section(s, "Title", EstimateCounter(), out);
  // 440,000 pieces, cut every 396 with 60 of overlap.
  EXPECT_GT(out.size(), 1'250u);
  EXPECT_LT(out.size(), 1'350u);
  for (const auto& c : out) ASSERT_LE(c.token_count, 440u);
  EXPECT_TRUE(s.text.ends_with(out.back().text + " "));
}

TEST(ChunkSection, ALineFeedWinsOverACloserSentenceEnd) {
  // Pieces 0..349 are words; a line feed follows piece 349, then a sentence ends at piece 398.
  std::string text = words(350) + "\n" + words(48) + " end. " + words(200);
  Section s;
  s.text = text;
  std::vector<Chunk> out;
  chunk_section(s, "", EstimateCounter(), out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].text, words(350));
  EXPECT_EQ(out[0].token_count, 350u);
}

TEST(ChunkSection, PagesComeFromTheMarks) {
  Section s;
  s.text = words(300) + "\n\n" + words(300);
  s.marks = {{0, 4}, {words(300).size() + 2, 5}};
  std::vector<Chunk> out;
  chunk_section(s, "", EstimateCounter(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].page_start, 4);
  EXPECT_EQ(out[0].page_end, 4);
  EXPECT_EQ(out[1].page_start, 4);
  EXPECT_EQ(out[1].page_end, 5);

  Section unnumbered;
  unnumbered.text = "Some words here.";
  unnumbered.marks = {{0, 0}};
  out.clear();
  chunk_section(unnumbered, "", EstimateCounter(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].page_start, 0);
  EXPECT_EQ(out[0].page_end, 0);

  Section empty;
  empty.text = "   ";
  out.clear();
  chunk_section(empty, "", EstimateCounter(), out);
  EXPECT_TRUE(out.empty());
}

core::Segment cue(std::optional<std::int64_t> start, std::string text, std::optional<std::int64_t> end = {}) {
  core::Segment s;
  s.kind = core::SegmentKind::Transcript;
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  return s;
}

TEST(ChunkTranscript, WindowsLastUnderThreeMinutesAndOverlapBySixtyTokens) {
  std::vector<core::Segment> cues;
  for (int i = 0; i < 40; ++i) cues.push_back(cue(i * 10'000, " a b c d e ", i * 10'000 + 9'000));
  auto out = chunk_transcript(cues, "Talk", EstimateCounter());
  // Cues 0..17 (up to 170 s), then each window 12 cues (60 tokens) back: 6, 12, 18, 24..39.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].start_ms, 0);
  EXPECT_EQ(out[0].end_ms, 179'000);
  EXPECT_EQ(out[0].token_count, 90u);
  EXPECT_EQ(out[0].text, words(18, "a b c d e"));
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_EQ(out[i].start_ms, static_cast<std::int64_t>(i) * 60'000);
  EXPECT_EQ(out[4].end_ms, 399'000);
  EXPECT_EQ(out[4].token_count, 80u);
  for (const auto& c : out) {
    EXPECT_FALSE(c.page_start);
    EXPECT_FALSE(c.heading);
  }
}

TEST(ChunkTranscript, CuesWithoutTimesAreLimitedByTokensOnly) {
  std::vector<core::Segment> cues;
  for (int i = 0; i < 200; ++i) cues.push_back(cue(std::nullopt, words(10)));
  cues.push_back(cue(std::nullopt, "   "));  // costs one all the same
  auto out = chunk_transcript(cues, "", EstimateCounter());
  ASSERT_FALSE(out.empty());
  for (const auto& c : out) {
    EXPECT_EQ(c.start_ms, 0);
    EXPECT_FALSE(c.end_ms);
    EXPECT_LE(c.token_count, 400u);
  }
  EXPECT_EQ(out[0].token_count, 400u);
  EXPECT_EQ(out.back().token_count % 10, 1u);
}

TEST(ChunkTranscript, ExtremeTimesDoNotOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto out = chunk_transcript({cue(kMax, "first words"), cue(kMin, "second words"), cue(kMax, "third words")},
                              "", EstimateCounter());
  // A cue that starts before the window's first belongs to it; one far after does not.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "first words second words third words");
  out = chunk_transcript({cue(kMin, "first words"), cue(kMax, "second words")}, "", EstimateCounter());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start_ms, kMin);
  EXPECT_EQ(out[1].start_ms, kMax);
}

TEST(ChunkTranscript, ALongCueStillMakesAWindow) {
  auto out = chunk_transcript({cue(5'000, words(900), 9'000), cue(6'000, "after")}, "", EstimateCounter());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].token_count, 900u);
  EXPECT_EQ(out[1].text, "after");
  EXPECT_EQ(out[1].start_ms, 6'000);
  EXPECT_EQ(out[1].end_ms, 6'000);
  EXPECT_TRUE(chunk_transcript({}, "", EstimateCounter()).empty());
}

}  // namespace
}  // namespace quilo::ingest
