// The details-gap queue and the annotation export and counts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "fixture.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/annotations.hpp"
#include "quilo/core/store/details_gaps.hpp"
#include "quilo/core/store/extracted.hpp"

namespace quilo::core::testing {
namespace {

class DetailsGaps : public StoreTest {
 protected:
  // A ready source with missing authors, added at the given time.
  std::string gap(std::string_view kind, std::string_view added_at) {
    auto id = add(kind);
    exec(fmt::format("UPDATE sources SET index_status = 'ready', added_at = '{}' WHERE id = '{}'", added_at,
                     id));
    return id;
  }
};

TEST_F(DetailsGaps, CandidatesAreReadyDocumentsWithoutAuthorsOrYear) {
  auto older = gap("pdf", "2025-01-01T00:00:00.000000Z");
  auto first = gap("docx", "2024-01-01T00:00:00.000000Z");
  auto complete = gap("pdf", "2025-02-01T00:00:00.000000Z");
  exec(fmt::format(
      R"(UPDATE sources SET authors_json = '[{{"given":"A","family":"B"}}]', year = 2020 WHERE id = '{}')",
      complete));
  auto no_year = gap("gdoc", "2025-03-01T00:00:00.000000Z");
  exec(fmt::format(R"(UPDATE sources SET authors_json = '[{{"given":"A","family":"B"}}]' WHERE id = '{}')",
                   no_year));
  auto trashed = gap("pdf", "2025-01-02T00:00:00.000000Z");
  ASSERT_TRUE(soft_delete_source(db(), trashed));
  auto pending = add("pdf");
  auto web = gap("web", "2025-01-03T00:00:00.000000Z");
  auto matched = gap("pdf", "2025-01-04T00:00:00.000000Z");
  exec(fmt::format("UPDATE sources SET metadata_status = 'matched' WHERE id = '{}'", matched));
  (void)pending, (void)web;
  EXPECT_EQ(details_gap_candidates(db()).value(), (std::vector<std::string>{first, older, no_year}));

  ASSERT_TRUE(mark_details_tried(db(), older));
  ASSERT_TRUE(mark_details_tried(db(), older));
  EXPECT_EQ(details_gap_candidates(db()).value(), (std::vector<std::string>{first, no_year}));
  EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'details_tried'"),
            fmt::format(R"(["{}"])", older));
}

TEST_F(DetailsGaps, AnUnreadableTriedListCountsAsEmptyAndIsReplaced) {
  auto id = gap("pdf", "2025-01-01T00:00:00.000000Z");
  exec(R"(INSERT INTO settings (key, value_json) VALUES ('details_tried', '["x"] trailing'))");
  EXPECT_EQ(details_gap_candidates(db()).value(), std::vector<std::string>{id});
  ASSERT_TRUE(mark_details_tried(db(), id));
  EXPECT_EQ(value<std::string>("SELECT value_json FROM settings"), fmt::format(R"(["{}"])", id));
}

TEST_F(DetailsGaps, MarksFromTwoThreadsAtOnceKeepEveryId) {
  // Each mark reads the list and writes it back; two at once must not lose an id.
  constexpr int kPerThread = 25;
  auto mark = [&](char who) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = mark_details_tried(db(), fmt::format("{}{:02}", who, i));
      EXPECT_TRUE(r) << r.error().display();
    }
  };
  std::thread a(mark, 'a'), b(mark, 'b');
  a.join();
  b.join();
  auto tried = get_details_tried(db()).value();
  EXPECT_EQ(tried.size(), 2u * kPerThread);
}

TEST_F(DetailsGaps, SourceTextIsTheFirstTwoPagesCut) {
  auto id = add();
  EXPECT_EQ(details_source_text(db(), id).value(), "");
  ASSERT_TRUE(replace_segments(db(), id, {{SegmentKind::Page, 3, {}, {}, {}, {}, "late"}}));
  EXPECT_EQ(details_source_text(db(), id).value(), "");
  std::string big(4000, 'a');
  ASSERT_TRUE(replace_segments(db(), id,
                               {{SegmentKind::Page, 1, {}, {}, {}, {}, big},
                                {SegmentKind::Page, 1, {}, {}, {}, {}, std::string(4000, 'b')},
                                {SegmentKind::Page, 2, {}, {}, {}, {}, "never reached"}}));
  auto text = details_source_text(db(), id).value();
  EXPECT_EQ(text.size(), 6000u);
  EXPECT_EQ(text.substr(3999, 3), "a\nb");
  // Characters, not bytes, in the final cut.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\u00E9";  // 5,000 bytes
  ASSERT_TRUE(replace_segments(db(), id,
                               {{SegmentKind::Section, {}, {}, {}, {}, {}, wide},
                                {SegmentKind::Section, {}, {}, {}, {}, {}, wide},
                                {SegmentKind::Section, {}, {}, {}, {}, {}, wide}}));
  EXPECT_EQ(details_source_text(db(), id)->size(), 10002u);  // two segments and their line feeds
}

TEST_F(DetailsGaps, FoundDetailsFillOnlyTheGaps) {
  auto id = add();
  exec(fmt::format(
      R"(UPDATE sources SET authors_json = '[{{"given":"Old","family":"Author"}}]', venue = '  ' WHERE id = '{}')",
      id));
  EXPECT_TRUE(apply_found_details(db(), id, {{{"New", "Author"}}, 2019, {"  Venue  "}}).value());
  auto m = get_source_metadata(db(), id).value();
  EXPECT_EQ(m.authors, (std::vector<Author>{{"Old", "Author"}}));
  EXPECT_EQ(m.year, 2019);
  EXPECT_EQ(m.venue, "  ");  // white space counts as present
  EXPECT_EQ(m.metadata_status, "pending");

  auto other = add();
  EXPECT_FALSE(apply_found_details(db(), other, {{}, {}, {"   "}}).value());
  EXPECT_TRUE(apply_found_details(db(), other, {{}, {}, {"  Journal  "}}).value());
  EXPECT_EQ(get_source_metadata(db(), other)->venue, "  Journal  ");
  EXPECT_FALSE(apply_found_details(db(), other, {}).value());

  exec(fmt::format("UPDATE sources SET metadata_status = 'manual' WHERE id = '{}'", other));
  EXPECT_FALSE(apply_found_details(db(), other, {{{"A", "B"}}, 2000, {}}).value());
  EXPECT_FALSE(get_source_metadata(db(), other)->year);
  EXPECT_TRUE(fails_with(apply_found_details(db(), "nope", {}), CoreErrorKind::NotFound, "source nope"));
}

// ---- annotations ----

JsonValue doc(std::string_view text) { return JsonValue::parse(text); }

base::SystemTime at(std::string_view text) { return *base::parse_rfc3339(text); }

TEST(AnnotationExport, WithoutAnnotations) {
  Source s;
  s.title = "  A  title\nacross lines ";
  s.url = "https://example.org/a";
  Metadata m;
  m.authors = {{" Kel ", "Varno"}, {"", ""}, {"", "Example Institute"}};
  m.year = 2021;
  m.doi = "10.1/x";
  auto md = annotations_to_markdown(s, m, std::nullopt, at("2026-03-05T23:59:00Z"));
  EXPECT_EQ(md,
            "# A title across lines\n\n"
            "Kel Varno, , Example Institute \u00B7 2021\n\n"
            "DOI: https://doi.org/10.1/x\n\n"
            "Link: https://example.org/a\n\n"
            "Exported from Quilo on 2026-03-05.\n\n"
            "## Highlights and comments\n\n"
            "No highlights or comments yet.\n");
  Source bare;
  bare.title = "T";
  EXPECT_EQ(
      annotations_to_markdown(bare, {}, std::nullopt, at("2026-03-05T00:00:00Z")),
      "# T\n\nExported from Quilo on 2026-03-05.\n\n## Highlights and comments\n\nNo highlights or comments yet.\n");
}

TEST(AnnotationExport, HighlightsInPageOrder) {
  Source s;
  s.title = "T";
  s.site_name = "Site";
  auto d = doc(R"({"v":1,"strokes":[{}],"highlights":[
    {"page":3,"text":"third a","note":"line one\nline two"},
    {"page":1,"start":5,"quote":"first"},
    {"page":3,"text":"third b\n  second line  "},
    {"page":2.0,"text":"fraction page"},
    {"page":1,"text":null,"quote":"never quoted","note":"only a note"},
    {"text":"","note":"  "},
    "not an object",
    {"page":"4","text":"string page","t_start_ms":3723000}
  ]})");
  auto md = annotations_to_markdown(s, {}, d, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(md,
            "# T\n\nSite\n\nExported from Quilo on 2026-01-01.\n\n## Highlights and comments\n\n"
            "### Page 1\n\n"
            "**Comment:** only a note\n\n"
            "> first\n\n"
            "### Page 3\n\n"
            "> third a\n\n"
            "**Comment:** line one  \nline two\n\n"
            "> third b\n> second line\n\n"
            "> fraction page\n\n"
            "_At 1:02:03_\n\n"
            "> string page\n\n"
            "_Also 1 pen mark, which show only on the document._\n");
}

TEST(AnnotationExport, TimeLabelsAndStrokes) {
  Source s;
  s.title = "V";
  auto label = [&](std::int64_t ms) {
    auto md = annotations_to_markdown(
        s, {}, doc(fmt::format(R"({{"highlights":[{{"text":"x","t_start_ms":{}}}]}})", ms)),
        at("2026-01-01T00:00:00Z"));
    auto pos = md.find("_At ");
    return pos == std::string::npos ? std::string() : md.substr(pos + 4, md.find('_', pos + 4) - pos - 4);
  };
  EXPECT_EQ(label(65000), "1:05");
  EXPECT_EQ(label(3723000), "1:02:03");
  EXPECT_EQ(label(3599999), "59:59");
  EXPECT_EQ(label(3600000), "1:00:00");
  EXPECT_EQ(label(-20), "0:00");
  auto md = annotations_to_markdown(s, {}, doc(R"({"strokes":[1,2,3],"highlights":[]})"),
                                    at("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(md.ends_with(
      "No highlights or comments yet.\n\n_Also 3 pen marks, which show only on the document._\n"));
}

class Annotations : public StoreTest {};

TEST_F(Annotations, LoadingAndCounting) {
  auto a = add(), b = add(), c = add(), trashed = add();
  EXPECT_EQ(load_annotations(db(), a).value(), std::nullopt);
  EXPECT_EQ(count_highlights_total(db()).value(), 0);
  exec(
      fmt::format("INSERT INTO source_annotations VALUES "
                  "('{}', '{{\"highlights\":[1,2,3]}}', '2026-03-01T12:00:00Z'), "
                  "('{}', '{{\"strokes\":[]}}', '2026-03-02T12:00:00Z'), "
                  "('{}', 'not json', '2026-03-02T12:00:00Z'), "
                  "('{}', '{{\"highlights\":[1]}}', '2026-03-02T12:00:00Z')",
                  a, b, c, trashed));
  ASSERT_TRUE(soft_delete_source(db(), trashed));
  EXPECT_EQ(load_annotations(db(), a).value()->at("highlights").size(), 3u);
  auto bad = load_annotations(db(), c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(bad.error().text.starts_with("stored annotations: "));
  EXPECT_EQ(count_highlights_total(db()).value(), 3);
  using namespace std::chrono;
  EXPECT_EQ(count_highlights_updated_between(db(), 2026y / 3 / 1, 2026y / 3 / 1).value(), 3);
  EXPECT_EQ(count_highlights_updated_between(db(), 2026y / 3 / 2, 2026y / 3 / 9).value(), 0);
}

TEST_F(Annotations, PeriodsUseTheLocalDate) {
  auto a = add();
  exec(fmt::format(
      "INSERT INTO source_annotations VALUES ('{}', '{{\"highlights\":[1,2]}}', '2026-03-31T23:30:00Z')", a));
  using namespace std::chrono;
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(count_highlights_updated_between(db(), 2026y / 3 / 1, 2026y / 3 / 31).value(), 2);
  setenv("TZ", "Europe/Berlin", 1);  // already 1 April there
  tzset();
  EXPECT_EQ(count_highlights_updated_between(db(), 2026y / 3 / 1, 2026y / 3 / 31).value(), 0);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quilo::core::testing
