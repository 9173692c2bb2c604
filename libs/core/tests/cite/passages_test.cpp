// Passages by chunk id and their location labels.

#include "quilo/core/cite/passages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../store/fixture.hpp"

namespace quilo::core {
namespace {

using testing::fails_with;

TEST(LocationLabel, FirstRuleThatApplies) {
  struct Case {
    Location location;
    std::optional<std::string> heading;
    std::optional<std::string> label;
  };
  auto anchored = [](std::string a) {
    Location l;
    l.anchor = std::move(a);
    return l;
  };
  auto pages = [](std::int64_t s, std::optional<std::int64_t> e) {
    Location l;
    l.page_start = s;
    l.page_end = e;
    return l;
  };
  auto at = [](std::int64_t ms) {
    Location l;
    l.start_ms = ms;
    return l;
  };
  Location lines_and_page = anchored("src/main.txt#L12-40");
  lines_and_page.page_start = 3;
  Location end_only;
  end_only.end_ms = 5000;
  const Case cases[] = {
      {anchored("src/main.txt#L12-40"), std::nullopt, "src/main.txt:12\u201340"},
      {anchored("src/main.txt#L7-7"), std::nullopt, "src/main.txt:7"},
      {anchored("dir#Lx/file.txt#L3-4"), std::nullopt, "dir#Lx/file.txt:3\u20134"},
      {anchored("a.txt#L+2-3"), std::nullopt, "a.txt:2\u20133"},
      {lines_and_page, std::nullopt, "src/main.txt:12\u201340"},
      {anchored("my notes.md#L1-2"), "Results", "\u00a7 Results"},
      {anchored("#L1-2"), "Results", "\u00a7 Results"},
      {anchored("a.txt#L0-3"), "Results", "\u00a7 Results"},
      {anchored("a.txt#L5-3"), "Results", "\u00a7 Results"},
      {anchored("a.txt#L5"), "Results", "\u00a7 Results"},
      {anchored("a.txt#L5-L9"), "Results", "\u00a7 Results"},
      {anchored("a.txt#L99999999999999999999-1"), "Results", "\u00a7 Results"},
      {anchored("intro"), "", "\u00a7 "},
      {pages(4, 6), std::nullopt, "pp. 4\u20136"},
      {pages(4, 4), std::nullopt, "p. 4"},
      {pages(4, 2), std::nullopt, "p. 4"},
      {pages(4, std::nullopt), std::nullopt, "p. 4"},
      {at(0), std::nullopt, "0:00"},
      {at(59'999), std::nullopt, "0:59"},
      {at(61'500), std::nullopt, "1:01"},
      {at(3'599'999), std::nullopt, "59:59"},
      {at(3'600'000), std::nullopt, "1:00:00"},
      {at(3'723'000), std::nullopt, "1:02:03"},
      {at(360'000'000), std::nullopt, "100:00:00"},
      {at(-5'000), std::nullopt, "0:00"},
      {end_only, std::nullopt, std::nullopt},
      {Location{}, "Heading only", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> heading;
    if (c.heading) heading = *c.heading;
    EXPECT_EQ(location_label(c.location, heading), c.label) << c.location.anchor.value_or("(no anchor)");
  }
}

class PassagesTest : public testing::StoreTest {
 protected:
  void chunk(std::int64_t id, std::string_view source, std::int64_t seq, std::string_view columns,
             std::string_view values) {
    exec(
        fmt::format("INSERT INTO chunks (id, source_id, seq, text, token_count{}) VALUES ({}, '{}', {}, "
                    "'text {}', 3{})",
                    columns, id, source, seq, id, values));
  }
};

TEST_F(PassagesTest, LoadsByIdWithLabels) {
  std::string paper = add("pdf", "A paper");
  std::string video = add("youtube", "A talk");
  chunk(10, paper, 0, ", heading, page_start, page_end", ", 'Intro', 3, 5");
  chunk(11, paper, 1, "", "");
  chunk(20, video, 0, ", start_ms, end_ms", ", 61500, 90000");
  chunk(30, video, 1, ", heading, anchor", ", 'Methods', 'methods'");

  EXPECT_TRUE(load_passages(db(), {}).value().empty());
  auto passages = load_passages(db(), {10, 11, 20, 30, 10, 999}).value();
  ASSERT_EQ(passages.size(), 4u);

  const SearchHit& p = passages.at(10);
  EXPECT_EQ(p.chunk_id, 10);
  EXPECT_EQ(p.source_id, paper);
  EXPECT_EQ(p.source_title, "A paper");
  EXPECT_EQ(p.source_kind, "pdf");
  EXPECT_EQ(p.heading, std::optional<std::string>("Intro"));
  EXPECT_EQ(p.text, "text 10");
  EXPECT_EQ(p.seq, 0);
  EXPECT_EQ(p.location.label, std::optional<std::string>("pp. 3\u20135"));
  EXPECT_EQ(p.snippet, "");
  EXPECT_EQ(p.score, 0);
  EXPECT_EQ(p.similarity, std::nullopt);
  EXPECT_FALSE(p.keyword);

  EXPECT_EQ(passages.at(11).location.label, std::nullopt);
  EXPECT_EQ(passages.at(20).location.label, std::optional<std::string>("1:01"));
  EXPECT_EQ(passages.at(20).location.end_ms, 90000);
  EXPECT_EQ(passages.at(30).location.label, std::optional<std::string>("\u00a7 Methods"));
  EXPECT_EQ(passages.at(30).seq, 1);

  Json location = passages.at(10).location;
  EXPECT_EQ(location.dump(),
            R"({"page_start":3,"page_end":5,"start_ms":null,"end_ms":null,"anchor":null,"label":"pp. 3–5"})");
}

TEST_F(PassagesTest, TrashedSourcesStillAnswer) {
  std::string paper = add();
  chunk(1, paper, 0, "", "");
  exec(fmt::format("UPDATE sources SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = '{}'", paper));
  EXPECT_EQ(load_passages(db(), {1}).value().count(1), 1u);
  poison();
  EXPECT_TRUE(fails_with(load_passages(db(), {1}), CoreErrorKind::Invalid, "database lock poisoned"));
}

}  // namespace
}  // namespace quilo::core
