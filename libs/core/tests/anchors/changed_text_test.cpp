// Anchors made in one version of a real text, placed in another: a documentation page
// after a new edition (paragraphs added and removed, words and hyphenation changed, lines
// reflowed), a PDF's text from two extractors (another reading order and line grouping),
// and a talk's transcript recognised and timed again (other cue cuts, some words heard
// differently). A few hundred anchors are made at places spread over the old text; an
// anchor whose words all survive must land on exactly those words in the new text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>

#include "quilo/base/text.hpp"
#include "quilo/core/anchors/place.hpp"
#include "quilo/core/anchors/text_anchors.hpp"

namespace quilo::core {
namespace {

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(QUILO_TEST_DATA) + "/anchors/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

SourceText page(std::string_view name) {
  HtmlText t = html_text_blocks(fixture(name));
  return {"web", std::move(t.text), std::move(t.blocks)};
}

// Extracted PDF text: a paragraph per run of lines, paragraphs cut at blank lines and pages.
SourceText pdf_text(std::string_view name) {
  std::string raw = fixture(name);
  TextBuilder builder;
  std::size_t at = 0;
  while (at <= raw.size()) {
    std::size_t nl = raw.find('\n', at);
    std::string_view line =
        std::string_view(raw).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find('\f') != std::string_view::npos || text::is_blank(line)) builder.end_block();
    builder.push_text(line);
    builder.push_text(" ");
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  builder.end_block();
  return {"web", builder.take_text(), builder.take_blocks()};
}

SourceText transcript(std::string_view name) {
  auto cues = read_transcript(fixture(name));
  EXPECT_TRUE(cues) << cues.error();
  return transcript_source_text(cues ? *cues : std::vector<Cue>{});
}

struct Word {
  std::u32string text;
  std::size_t start = 0, end = 0;  // characters
};

std::vector<Word> words_of(std::u32string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::is_white_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !text::is_white_space(text[i])) ++i;
    if (i > start) words.push_back({std::u32string(text.substr(start, i - start)), start, i});
  }
  return words;
}

// For each word of `a`, the index of the same word in `b` in a longest common
// subsequence of the two word lists (Myers' difference algorithm), or -1.
std::vector<long> match_words(const std::vector<Word>& a, const std::vector<Word>& b) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size()), max = n + m;
  std::vector<long> v(2 * max + 2, 0);
  std::vector<std::vector<long>> trace;
  long found_d = -1;
  for (long d = 0; d <= max && found_d < 0; ++d) {
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[k - 1 + max] < v[k + 1 + max])) ? v[k + 1 + max] : v[k - 1 + max] + 1;
      long y = x - k;
      while (x < n && y < m && a[x].text == b[y].text) ++x, ++y;
      v[k + max] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
  }
  std::vector<long> match(a.size(), -1);
  long x = n, y = m;
  for (long d = found_d; d > 0; --d) {
    const std::vector<long>& before = trace[d];
    long k = x - y;
    long prev_k = (k == -d || (k != d && before[k - 1 + max] < before[k + 1 + max])) ? k + 1 : k - 1;
    long prev_x = before[prev_k + max], prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) match[--x] = --y;
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) match[--x] = --y;
  return match;
}

struct Tally {
  int kept = 0, same_words = 0, kept_elsewhere = 0, kept_lost = 0;
  // Words changed, or moved where the word alignment cannot follow them.
  int changed = 0, changed_moved = 0, changed_near = 0, changed_elsewhere = 0, changed_lost = 0;
  int by_offset = 0, by_context = 0, by_fuzzy = 0;
};

// Makes `count` anchors of 1 to 12 words spread over the old text and places them in the new.
Tally measure(const SourceText& old_text, const SourceText& new_text, int count) {
  std::u32string old_chars = text::decode_utf8(old_text.text);
  std::u32string new_chars = text::decode_utf8(new_text.text);
  auto old_words = words_of(old_chars);
  auto new_words = words_of(new_chars);
  auto match = match_words(old_words, new_words);

  Tally t;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  for (int i = 0; i < count; ++i) {
    std::size_t first = next(old_words.size());
    std::size_t last = std::min(old_words.size() - 1, first + next(12));
    auto anchor = make_anchor(old_text, old_words[first].start, old_words[last].end);
    EXPECT_TRUE(anchor);
    if (!anchor) continue;
    auto place = place_anchor(new_chars, *anchor);
    if (place) {
      t.by_offset += place->how == PlacementHow::Offset;
      t.by_context += place->how == PlacementHow::Context;
      t.by_fuzzy += place->how == PlacementHow::Fuzzy;
    }

    bool survives = match[first] >= 0;
    for (std::size_t w = first + 1; w <= last && survives; ++w) survives = match[w] == match[w - 1] + 1;
    if (survives) {
      ++t.kept;
      std::size_t expected_start = new_words[static_cast<std::size_t>(match[first])].start;
      std::size_t expected_end = new_words[static_cast<std::size_t>(match[last])].end;
      if (!place) ++t.kept_lost;
      else if (place->start == expected_start && place->end == expected_end) ++t.same_words;
      else ++t.kept_elsewhere;
      continue;
    }
    // Some of its words changed: it should land between the new places of its old neighbours.
    ++t.changed;
    std::size_t low = 0, high = new_chars.size();
    for (std::size_t w = first; w-- > 0;)
      if (match[w] >= 0) {
        low = new_words[static_cast<std::size_t>(match[w])].end;
        break;
      }
    for (std::size_t w = last + 1; w < old_words.size(); ++w)
      if (match[w] >= 0) {
        high = new_words[static_cast<std::size_t>(match[w])].start;
        break;
      }
    auto placed_words = [&] {
      std::string placed;
      for (char32_t c : std::u32string_view(new_chars).substr(place->start, place->end - place->start))
        text::append_utf8(placed, c);
      return text::collapse_white_space(placed);
    };
    if (!place) ++t.changed_lost;
    else if (placed_words() == text::collapse_white_space(anchor->quote)) ++t.changed_moved;
    else if (place->end > low && place->start < high) ++t.changed_near;
    else ++t.changed_elsewhere;
  }
  return t;
}

void report(std::string_view pair, const Tally& t) {
  std::cout << fmt::format(
      "{}: {} anchors whose words survive, {} on the same words, {} elsewhere, {} lost; "
      "{} anchors whose words changed or moved, {} placed on the same words moved, {} on the changed "
      "passage, {} elsewhere, {} lost (placed by offset {}, by context {}, approximately {})\n",
      pair, t.kept, t.same_words, t.kept_elsewhere, t.kept_lost, t.changed, t.changed_moved, t.changed_near,
      t.changed_elsewhere, t.changed_lost, t.by_offset, t.by_context, t.by_fuzzy);
}

constexpr int kAnchors = 300;

TEST(AnchorsInChangedText, DocumentationPageOfANewEdition) {
  SourceText before = page("faq-customizing.html");
  SourceText after = page("faq-customizing-edited.html");
  ASSERT_NE(before.text, after.text);
  Tally t = measure(before, after, kAnchors);
  report("documentation page", t);
  ASSERT_GT(t.kept, kAnchors * 2 / 3);
  EXPECT_EQ(t.same_words, t.kept);
  // An anchor whose words changed lands on what became of them, or is reported lost (deleted
  // text, or more edits than its length allows); never somewhere else.
  EXPECT_EQ(t.changed_elsewhere, 0);
  EXPECT_GT(t.changed_near, 0);
}

TEST(AnchorsInChangedText, PdfTextFromAnotherExtractor) {
  SourceText before = pdf_text("natnotes-pdftotext.txt");
  SourceText after = pdf_text("natnotes-tarvel.txt");
  Tally t = measure(before, after, kAnchors);
  report("PDF text", t);
  ASSERT_GT(t.kept, kAnchors / 2);
  EXPECT_GE(t.same_words, t.kept * 97 / 100);
  // Text the other extractor put in another order is found where it went.
  EXPECT_GT(t.changed_moved, 0);
}

TEST(AnchorsInChangedText, TranscriptRecognisedAndTimedAgain) {
  SourceText before = transcript("talk-transcript.json");
  SourceText after = transcript("talk-transcript-retimed.json");
  ASSERT_NE(before.blocks, after.blocks);
  Tally t = measure(before, after, kAnchors);
  report("transcript", t);
  ASSERT_GT(t.kept, kAnchors * 2 / 3);
  EXPECT_GE(t.same_words, t.kept * 97 / 100);
  EXPECT_EQ(t.changed_elsewhere, 0);
  EXPECT_GE(t.changed_near, t.changed * 9 / 10);  // words heard differently are still found
}

}  // namespace
}  // namespace quilo::core
