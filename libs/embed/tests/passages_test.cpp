#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quilo/embed/passages.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;

TEST(LocationLabel, TakesTheFirstRuleThatApplies) {
  struct Case {
    Location where;
    std::optional<std::string> heading;
    std::optional<std::string> label;
  };
  auto anchor = [](std::string a) { return Location{.anchor = std::move(a)}; };
  auto time = [](std::int64_t ms) { return Location{.start_ms = ms}; };
  const std::vector<Case> cases = {
      {anchor("src/main.txt#L12-40"), std::nullopt, "src/main.txt:12\u201340"},
      {anchor("src/main.txt#L7-7"), std::nullopt, "src/main.txt:7"},
      {anchor("dir#Lx/file.txt#L3-4"), std::nullopt, "dir#Lx/file.txt:3\u20134"},
      {anchor("a.txt#L+2-3"), std::nullopt, "a.txt:2\u20133"},
      // Lines win over pages.
      {Location{.page_start = 3, .anchor = "a.txt#L1-2"}, std::nullopt, "a.txt:1\u20132"},
      // Anchors that are no line range fall through to later rules.
      {anchor("my notes.md#L1-2"), "Results", "\u00a7 Results"},
      {anchor("#L1-2"), "Results", "\u00a7 Results"},
      {anchor("a.txt#L0-3"), "Results", "\u00a7 Results"},
      {anchor("a.txt#L5-3"), "Results", "\u00a7 Results"},
      {anchor("a.txt#L5"), "Results", "\u00a7 Results"},
      {anchor("a.txt#L5-L9"), "Results", "\u00a7 Results"},
      {anchor("a.txt#L5-99999999999999999999"), "Results", "\u00a7 Results"},
      {anchor("intro"), "", "\u00a7 "},
      {Location{.page_start = 4, .page_end = 6}, std::nullopt, "pp. 4\u20136"},
      {Location{.page_start = 4, .page_end = 4}, std::nullopt, "p. 4"},
      {Location{.page_start = 4, .page_end = 2}, std::nullopt, "p. 4"},
      {Location{.page_start = 4}, "Heading", "p. 4"},
      {time(0), std::nullopt, "0:00"},
      {time(59'999), std::nullopt, "0:59"},
      {time(61'500), std::nullopt, "1:01"},
      {time(3'599'999), std::nullopt, "59:59"},
      {time(3'600'000), std::nullopt, "1:00:00"},
      {time(3'723'000), std::nullopt, "1:02:03"},
      {time(360'000'000), std::nullopt, "100:00:00"},
      {time(-5'000), std::nullopt, "0:00"},
      {Location{.end_ms = 5000}, std::nullopt, std::nullopt},
      {Location{}, "A heading without an anchor", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(location_label(c.where, c.heading), c.label)
        << c.where.anchor.value_or("-") << " " << c.where.start_ms.value_or(-1);
  }
}

TEST(TexCiteKeys, FindsCitationCommandsAndTheirKeys) {
  struct Case {
    std::string text;
    std::vector<TexCite> cites;
  };
  const std::vector<Case> cases = {
      {"See \\cite{a}.", {{"cite", {"a"}, 4, 12}}},
      {"\\citep[see][p.~4]{smith2023, jones2020}", {{"citep", {"smith2023", "jones2020"}, 0, 39}}},
      {"\\cite{a, b,,c }", {{"cite", {"a", "b", "c"}, 0, 15}}},
      {"\\cite{a} {b}", {{"cite", {"a", "b"}, 0, 12}}},
      {"\\cite{a}\n{b}", {{"cite", {"a"}, 0, 8}}},
      {"\\cite{a}[p. 3]", {{"cite", {"a"}, 0, 8}}},
      {"\\nocite{*}", {{"nocite", {}, 0, 10}}},
      {"\\cite{}", {{"cite", {}, 0, 7}}},
      {"\\cite*{a}", {{"cite", {"a"}, 0, 9}}},
      {"\\Textcite{a} \\autocite{b}", {{"Textcite", {"a"}, 0, 12}, {"autocite", {"b"}, 13, 25}}},
      {"\\citeauthor{a}\\footcite{b}", {{"citeauthor", {"a"}, 0, 14}, {"footcite", {"b"}, 14, 26}}},
      {"\\% \\cite{x}", {{"cite", {"x"}, 3, 11}}},
      {"\u00e9 \\cite{\u00fc}", {{"cite", {"\u00fc"}, 3, 12}}},
      {"\\citestyle{authoryear} \\CiteSetup{x}", {}},
      {"\\cite{a{b}}", {}},
      {"\\cite{\\x}", {}},
      {"\\cite{a} {\\em b}", {}},
      {"\\cite{unclosed", {}},
      {"\\cite[unclosed{a}", {}},
      {"% \\cite{x}\n\\cite{y}", {{"cite", {"y"}, 11, 19}}},
      {"\\\\cite{x}", {}},
      {"\\cite word", {}},
      {"\\emph{\\cite{a}}", {{"cite", {"a"}, 6, 14}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tex_cite_keys(c.text), c.cites) << c.text;
}

class Passages : public LibraryTest {};

TEST_F(Passages, LoadsChunksWithTheirSourceAndLabel) {
  add_source("s", "A paper", "pdf");
  exec("UPDATE sources SET deleted_at = '2026-01-02T00:00:00Z' WHERE id = 's'");
  std::vector<core::NewChunk> chunks(3);
  chunks[0] = {.heading = "Intro", .text = "first", .page_start = 2, .page_end = 3};
  chunks[1] = {.text = "second", .start_ms = 61'000, .end_ms = 70'000};
  chunks[2] = {.heading = "Method", .text = "third"};
  const auto ids = set_chunks("s", chunks);
  std::vector<std::int64_t> asked{ids[0], ids[1], ids[2], ids[0], 999'999};
  auto loaded = load_passages(db(), asked);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 3u);  // a trashed source's chunks still count; unknown ids are absent
  const SearchHit& first = loaded->at(ids[0]);
  EXPECT_EQ(first.source_id, "s");
  EXPECT_EQ(first.source_title, "A paper");
  EXPECT_EQ(first.source_kind, "pdf");
  EXPECT_EQ(first.heading, "Intro");
  EXPECT_EQ(first.text, "first");
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.location, (Location{.page_start = 2, .page_end = 3, .label = "pp. 2\u20133"}));
  EXPECT_EQ(first.snippet, "");
  EXPECT_EQ(first.score, 0.0);
  EXPECT_FALSE(first.similarity.has_value());
  EXPECT_FALSE(first.keyword);
  EXPECT_EQ(loaded->at(ids[1]).location.label, "1:01");
  EXPECT_EQ(loaded->at(ids[2]).location.label, std::nullopt);
  EXPECT_EQ(loaded->at(ids[2]).seq, 2);
  EXPECT_TRUE(load_passages(db(), {})->empty());
}

TEST(Citation, IsMadeFromAPassage) {
  SearchHit p;
  p.chunk_id = 7;
  p.source_id = "s";
  p.source_title = "T";
  p.source_kind = "web";
  p.text = "  one\n two\t\tthree ";
  p.location = {.anchor = "x", .label = "\u00a7 H"};
  const Citation c = citation_from_passage(p, true);
  EXPECT_EQ(c, (Citation{.chunk_id = 7,
                         .source_id = "s",
                         .source_title = "T",
                         .source_kind = "web",
                         .label = "\u00a7 H",
                         .location = p.location,
                         .valid = true,
                         .snippet = "one two three",
                         .misquote = false}));
}

TEST(SearchHitJson, HasTheFieldsInOrderWithNulls) {
  SearchHit h;
  h.chunk_id = 3;
  h.source_id = "s";
  h.source_title = "T";
  h.source_kind = "pdf";
  h.text = "x";
  h.snippet = "x";
  h.location.page_start = 1;
  h.location.label = "p. 1";
  h.score = 0.5;
  h.keyword = true;
  h.seq = 9;
  EXPECT_EQ(
      search_hit_json(h).dump(),
      R"({"chunk_id":3,"source_id":"s","source_title":"T","source_kind":"pdf","heading":null,"text":"x",)"
      R"("snippet":"x","location":{"page_start":1,"page_end":null,"start_ms":null,"end_ms":null,)"
      R"("anchor":null,"label":"p. 1"},"score":0.5,"similarity":null,"keyword":true})");
}

}  // namespace
}  // namespace quilo::embed
