// Placing anchors in changed text, and the answer of read_source_text.

#include "quilo/core/anchors/place.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../store/fixture.hpp"
#include "quilo/base/text.hpp"

namespace quilo::core {
namespace {

using testing::fails_with;

std::u32string chars(std::string_view s) { return text::decode_utf8(s); }

// The anchor of [start, end) of `text` made as the reader makes it.
TextAnchor anchor_of(std::string_view text, std::uint64_t start, std::uint64_t end) {
  auto a = make_anchor(SourceText{"web", std::string(text), {}}, start, end);
  EXPECT_TRUE(a) << a.error().display();
  return a ? *a : TextAnchor{};
}

[[nodiscard]] std::optional<Place> place(std::string_view text, const TextAnchor& anchor) {
  return place_anchor(chars(text), anchor);
}

Place at(std::uint64_t start, std::uint64_t end, PlacementHow how) { return {start, end, how}; }

// Distinct words, so that any run of them occurs once.
std::string words(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("{}w{} ", i % 2 ? "alpha" : "beta", i);
  return out;
}

TEST(PlaceAnchor, OffsetsThenContext) {
  std::string text = "Results differ. The measured value was 42 in the first run. " + words(0, 20);
  TextAnchor a = anchor_of(text, 16, 59);
  ASSERT_EQ(a.quote, "The measured value was 42 in the first run.");
  EXPECT_EQ(place(text, a), at(16, 59, PlacementHow::Offset));

  // Moved: 40 characters inserted before it.
  std::string moved = std::string(40, '#') + text;
  EXPECT_EQ(place(moved, a), at(56, 99, PlacementHow::Context));

  // Its stored end lies past the end of a shorter text: the search goes on.
  std::string shorter = "The measured value was 42 in the first run.";
  EXPECT_EQ(place(shorter, a), at(0, 43, PlacementHow::Context));

  // Deleted: neither exactly nor approximately there.
  EXPECT_EQ(place(words(100, 40), a), std::nullopt);

  // Unicode characters count one each, whatever their bytes.
  std::string accented = "\u00e9\u00e9\u00e9 " + text;
  EXPECT_EQ(place(accented, a), at(20, 63, PlacementHow::Context));
}

TEST(PlaceAnchor, DuplicatesAreChosenByContextThenNearness) {
  // The quote "the same words" three times with different surroundings.
  std::string text = "First: the same words here. Second: the same words there. Third: the same words here.";
  TextAnchor middle = anchor_of(text, 36, 50);
  ASSERT_EQ(middle.quote, "the same words");
  // The page changed elsewhere so the offsets no longer hold.
  std::string changed = "Intro. " + text;
  EXPECT_EQ(place(changed, middle), at(43, 57, PlacementHow::Context));

  // Equal context scores: the one nearest the stored start wins.
  TextAnchor bare{"xyz", "", "", 9, 12, std::nullopt, std::nullopt};
  EXPECT_EQ(place("xyz xyz xyz xyz", bare), at(8, 11, PlacementHow::Context));
  // Equal distances too: the earlier one.
  TextAnchor between{"xyz", "", "", 6, 9, std::nullopt, std::nullopt};
  EXPECT_EQ(place("xyz xyz xyz xyz", between), at(4, 7, PlacementHow::Context));
  // A context score of 0 still places at an exact occurrence.
  TextAnchor stranger{"xyz", "nothing alike", "at all", 100, 103, std::nullopt, std::nullopt};
  EXPECT_EQ(place("..xyz..", stranger), at(2, 5, PlacementHow::Context));
}

TEST(PlaceAnchor, ApproximateMatches) {
  std::string quote = "Anchors survive small edits of the words they hold";  // 50 characters
  ASSERT_EQ(quote.size(), 50u);
  std::string before = words(0, 10);
  std::string text = before + quote + " " + words(10, 10);
  TextAnchor a = anchor_of(text, before.size(), before.size() + 50);

  std::string edited = quote;
  edited.replace(edited.find("small"), 5, "tiny");   // five edits
  edited.replace(edited.find("words"), 5, "wordz");  // one more
  auto fuzzy = place(words(0, 11) + edited + " " + words(10, 10), a);
  ASSERT_TRUE(fuzzy);
  EXPECT_EQ(fuzzy->how, PlacementHow::Fuzzy);
  std::size_t shift = words(0, 11).size();
  EXPECT_EQ(fuzzy->start, shift);
  EXPECT_EQ(fuzzy->end, shift + edited.size());  // 49 characters now

  // Short quotes are placed only where they occur exactly.
  TextAnchor seven{"quick f", "", "", 0, 7, std::nullopt, std::nullopt};
  EXPECT_EQ(place("the quack fox", seven), std::nullopt);
  TextAnchor eight{"quick fo", "", "", 0, 8, std::nullopt, std::nullopt};
  EXPECT_EQ(place("the quack fox", eight), at(4, 12, PlacementHow::Fuzzy));

  // An empty quote is never placed, even where its offsets agree.
  TextAnchor empty{"", "", "", 3, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(place("some text", empty), std::nullopt);
}

TEST(PlaceAnchor, LongQuotesByTheirEnds) {
  std::string head = words(0, 14).substr(0, 96);
  std::string tail = words(40, 14).substr(0, 96);
  std::string middle = std::string(108, 'm');
  std::string quote = head + middle + tail;
  ASSERT_EQ(quote.size(), 300u);  // slack min(60, 64) = 60
  std::string lead = words(200, 8);
  std::string after = " " + words(300, 20);
  TextAnchor a = anchor_of(lead + quote + after, lead.size(), lead.size() + 300);
  ASSERT_EQ(a.quote, quote);

  for (int change : {-60, 0, 60}) {
    std::string rewritten = head + std::string(108 + change, 'r') + tail;
    std::string text = lead + "moved a bit " + rewritten + after;
    std::uint64_t start = lead.size() + 12;
    EXPECT_EQ(place(text, a), at(start, start + 300 + change, PlacementHow::Fuzzy)) << change;
  }
  std::string shrunk = lead + head + std::string(108 - 61, 'r') + tail + after;
  EXPECT_EQ(place(shrunk, a), std::nullopt);
  std::string no_tail = lead + head + std::string(108, 'r') + std::string(200, 'z');
  EXPECT_EQ(place(no_tail, a), std::nullopt);
}

// Every counter of the table, capped at k + 1, without the cut-off on the last active row.
[[nodiscard]] std::optional<FuzzyEnd> full_table_end(std::u32string_view text, std::u32string_view pattern,
                                                     std::size_t k, std::size_t skip, std::size_t take,
                                                     std::size_t expected) {
  std::size_t m = pattern.size();
  std::vector<std::size_t> col(m + 1);
  for (std::size_t i = 0; i <= m; ++i) col[i] = std::min(i, k + 1);
  std::optional<FuzzyEnd> best;
  std::size_t best_near = 0;
  for (std::size_t j = skip; j < std::min(take, text.size()); ++j) {
    std::vector<std::size_t> next(m + 1, 0);
    for (std::size_t i = 1; i <= m; ++i)
      next[i] =
          std::min({k + 1, next[i - 1] + 1, col[i] + 1, col[i - 1] + (pattern[i - 1] == text[j] ? 0 : 1)});
    col = next;
    if (col[m] <= k) {
      std::size_t start = j + 1 > m ? j + 1 - m : 0;
      std::size_t near = start > expected ? start - expected : expected - start;
      if (!best || col[m] < best->distance || (col[m] == best->distance && near < best_near)) {
        best = FuzzyEnd{col[m], j + 1};
        best_near = near;
      }
    }
  }
  return best;
}

TEST(FuzzyFind, CutOffGivesTheFullTableResult) {
  std::mt19937 random(20251115);
  for (int round = 0; round < 400; ++round) {
    auto letters = [&](std::size_t n) {
      std::u32string s;
      for (std::size_t i = 0; i < n; ++i) s += static_cast<char32_t>(U'a' + random() % 3);
      return s;
    };
    std::u32string text = letters(random() % 120);
    std::u32string pattern = letters(1 + random() % 20);
    std::size_t k = random() % 8;
    std::size_t skip = random() % 20;
    std::size_t take = random() % 140;
    std::size_t expected = random() % 120;
    EXPECT_EQ(fuzzy_find_end(text, pattern, k, skip, take, expected),
              full_table_end(text, pattern, k, skip, take, expected))
        << round;
  }
}

TEST(FuzzyFind, StartsAndTies) {
  std::u32string text = chars("xxabcdexx abcdfe");
  std::u32string pattern = chars("abcdef");
  // "abcde", "abcdex" and "abcdf" are each one edit away: the start nearest 0 wins.
  EXPECT_EQ(fuzzy_find_end(text, pattern, 1, 0, text.size(), 0), (FuzzyEnd{1, 7}));
  EXPECT_EQ(fuzzy_find_start(text, pattern, 1, 7), 2u);
  // Equal distances: the end whose estimated start is nearer the expected place.
  EXPECT_EQ(fuzzy_find_end(text, pattern, 2, 0, text.size(), 10)->end, 15u);
  EXPECT_EQ(fuzzy_find_end(text, pattern, 1, 11, text.size(), 0), std::nullopt);
  // Nothing before the end: the start is the end.
  EXPECT_EQ(fuzzy_find_start(text, pattern, 1, 0), 0u);
}

TEST(CollectTextHighlights, KeepsOnlyValidTextHighlights) {
  auto doc = JsonValue::parse(R"({"highlights":[
      {"kind":"text","id":"a","quote":"q","start":1,"end":2,"color":"yellow"},
      {"kind":"area","id":"b","quote":"q","start":1,"end":2},
      {"id":"c","quote":"q","start":1,"end":2},
      {"kind":"text","id":4,"quote":"q","start":1,"end":2},
      {"kind":"text","quote":"q","start":1,"end":2},
      {"kind":"text","id":"d","start":1,"end":2},
      {"kind":"text","id":"e","quote":"q","end":2},
      {"kind":"text","id":"f","quote":"q","start":1},
      "text",
      {"kind":"text","id":"g","quote":"","start":0,"end":0,"t_start_ms":5}]})");
  auto highlights = collect_text_highlights(doc);
  ASSERT_EQ(highlights.size(), 2u);
  EXPECT_EQ(highlights[0].id, "a");
  EXPECT_EQ(highlights[0].anchor.quote, "q");
  EXPECT_EQ(highlights[1].id, "g");
  EXPECT_EQ(highlights[1].anchor.t_start_ms, 5);

  for (const char* other : {R"({})", R"({"highlights":{}})", R"([1])", R"({"highlights":"x"})"})
    EXPECT_TRUE(collect_text_highlights(JsonValue::parse(other)).empty()) << other;
  EXPECT_TRUE(collect_text_highlights(std::nullopt).empty());
}

class ReadSourceTextTest : public testing::StoreTest {
 protected:
  std::string source(std::string_view kind, std::string_view content) {
    std::string id = add(kind, "A source");
    std::filesystem::path file = dir() / "sources" / id / "paper.pdf";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return id;
  }
  void annotate(std::string_view id, std::string_view json) {
    exec(fmt::format(
        "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES ('{}', '{}', 'x')", id,
        json));
  }
};

TEST_F(ReadSourceTextTest, PlacesStoredHighlights) {
  std::string page = source("web", "<p>The first paragraph.</p><p>Second paragraph here.</p>");
  auto text = load_source_text(db(), page);
  ASSERT_TRUE(text);
  TextAnchor second = make_anchor(*text, 24, 30).value();
  Json kept = text_anchor_to_json(second);
  kept["kind"] = "text";
  kept["id"] = "h1";
  Json lost = text_anchor_to_json(TextAnchor{"vanished words", "", "", 0, 14, std::nullopt, std::nullopt});
  lost["kind"] = "text";
  lost["id"] = "h2";
  Json other = {{"kind", "ink"}, {"id", "h3"}};
  annotate(page, Json{{"highlights", Json::array({kept, lost, other})}}.dump());

  auto reply = read_source_text(db(), page);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(source_text_reply_to_json(*reply).dump(),
            R"({"kind":"web","text":"The first paragraph.\nSecond paragraph here.",)"
            R"("blocks":[{"start":0,"end":20},{"start":21,"end":43}],)"
            R"("placements":[{"id":"h1","start":24,"end":30,"how":"offset"},)"
            R"({"id":"h2","start":null,"end":null,"how":null}]})");
}

TEST_F(ReadSourceTextTest, TranscriptsAndMissingAnnotations) {
  std::string video = source("youtube", R"({"cues":[{"start_ms":0,"end_ms":2500,"text":"Hello there."},
                                    {"start_ms":6000,"end_ms":8000,"text":"Bye now."}]})");
  auto reply = read_source_text(db(), video);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(source_text_reply_to_json(*reply).dump(),
            R"({"kind":"transcript","text":"Hello there.\nBye now.",)"
            R"("blocks":[{"start":0,"end":12,"t_start_ms":0,"t_end_ms":2500},)"
            R"({"start":13,"end":21,"t_start_ms":6000,"t_end_ms":8000}],"placements":[]})");

  annotate(video, R"({"strokes":[]})");
  EXPECT_TRUE(read_source_text(db(), video)->placements.empty());

  std::string broken = source("web", "<p>x</p>");
  annotate(broken, "{not json");
  auto r = read_source_text(db(), broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(r.error().text.starts_with("stored annotations: ")) << r.error().text;

  std::string pdf = source("pdf", "%PDF");
  EXPECT_TRUE(fails_with(read_source_text(db(), pdf), CoreErrorKind::Invalid,
                         "a pdf source has no text to highlight"));
}

}  // namespace
}  // namespace quilo::core
