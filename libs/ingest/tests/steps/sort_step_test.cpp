#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "ocr_fixture.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/steps/sort_step.hpp"

namespace quilo::ingest {
namespace {

class FixedOwner final : public OwnerNameSource {
 public:
  explicit FixedOwner(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> owner_name() const override { return name_; }

 private:
  std::optional<std::string> name_;
};

core::Segment page(std::int64_t number, std::string text) {
  core::Segment s;
  s.kind = core::SegmentKind::Page;
  s.page = number;
  s.text = std::move(text);
  return s;
}

std::string words(std::size_t n, std::string_view stem) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(stem) + std::to_string(i) + " ";
  return out;
}

const std::string kFirstPage =
    "Journal of Hydrology 12 (2020)\nSand Transport in Braided Rivers\nJane Doe, Ann Smith\nAbstract\n"
    "We measure how sand moves in braided rivers over two seasons.";

class SortStepTest : public testing::LibraryTest {
 protected:
  struct Spec {
    std::string kind = "pdf";
    std::string title = "A Title of Some Length";
    std::optional<std::string> file_path;
    std::string status = "pending";
    std::optional<std::string> section;
    std::string authors_json = "[]";
    std::vector<core::Segment> segments;
  };
  std::string add(const Spec& spec) {
    const std::string id = base::new_uuid_v7();
    auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY(c.execute(
          "INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, added_at, metadata_status, "
          "section, authors_json) VALUES (?1, ?2, ?3, ?4, 'copy', 'upload', '2026-01-01T00:00:00.000000Z', ?5, ?6, "
          "?7)",
          id, spec.kind, spec.title, spec.file_path, spec.status, spec.section, spec.authors_json));
      return {};
    });
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(core::replace_segments(db(), id, spec.segments));
    return id;
  }
  [[nodiscard]] core::Result<void> sort(const std::string& id,
                                        std::optional<std::string> owner = std::nullopt) {
    SortStep step(std::make_shared<FixedOwner>(std::move(owner)));
    return step.run(context(id));
  }
  std::string title(const std::string& id) {
    return value<std::string>("SELECT title FROM sources WHERE id = ?1", id).value_or("");
  }
  std::string section(const std::string& id) {
    return value<std::string>("SELECT coalesce(section, '') || '/' || is_own_work FROM sources WHERE id = ?1",
                              id)
        .value_or("");
  }
  std::int64_t fingerprints(const std::string& id) {
    return value<std::int64_t>("SELECT count(*) FROM source_fingerprints WHERE source_id = ?1", id)
        .value_or(-1);
  }
};

TEST_F(SortStepTest, ASourceWithoutSegmentsIsSortedByItsNames) {
  const std::string id = add({.title = "Notes", .file_path = "sources/x/CV_2024.pdf"});
  ASSERT_TRUE(sort(id));
  EXPECT_EQ(fingerprints(id), 0);
  EXPECT_EQ(title(id), "Notes");
  EXPECT_EQ(section(id), "other/0");
}

TEST_F(SortStepTest, TheFingerprintIsTakenOnceFromTheFirstFivePages) {
  Spec spec;
  spec.segments = {page(1, words(30, "alpha")), page(5, words(30, "beta")), page(6, words(400, "gamma"))};
  const std::string id = add(spec);
  ASSERT_TRUE(sort(id));
  ASSERT_EQ(fingerprints(id), 1);
  // Sixty words of pages 1 to 5 give 58 three-word runs; page 6 is not read.
  EXPECT_EQ(value<std::int64_t>("SELECT runs FROM source_fingerprints WHERE source_id = ?1", id), 58);
  const auto sketch =
      value<std::vector<std::uint8_t>>("SELECT sketch FROM source_fingerprints WHERE source_id = ?1", id);

  // Another text later: the stored fingerprint stays as it was.
  ASSERT_TRUE(core::replace_segments(db(), id, {page(1, words(100, "delta"))}));
  ASSERT_TRUE(sort(id));
  EXPECT_EQ(value<std::int64_t>("SELECT runs FROM source_fingerprints WHERE source_id = ?1", id), 58);
  EXPECT_EQ(
      value<std::vector<std::uint8_t>>("SELECT sketch FROM source_fingerprints WHERE source_id = ?1", id),
      sketch);
}

TEST_F(SortStepTest, RepairsTitlesByTheirMetadataStatus) {
  struct Case {
    std::string name;
    std::string status;
    std::string title;
    std::optional<std::string> file_path;
    std::optional<std::string> owner;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"set by hand, even when implausible", "manual", "Untitled", std::nullopt, std::nullopt, "Untitled"},
      {"matched but one word", "matched", "Results", std::nullopt, std::nullopt,
       "Sand Transport in Braided Rivers"},
      {"pending and one word", "pending", "Results", std::nullopt, std::nullopt,
       "Sand Transport in Braided Rivers"},
      {"pending: cleaned, the owner cut", "pending", "Flow of Sand in Wide Channels Jane Doe", std::nullopt,
       "Jane Doe", "Flow of Sand in Wide Channels"},
      {"matched: never cleaned", "matched", "Flow of Sand in Wide Channels Jane Doe", std::nullopt,
       "Jane Doe", "Flow of Sand in Wide Channels Jane Doe"},
      {"failed: debris removed", "failed", "Flow of\x02 Sand in Wide\tChannels", std::nullopt, std::nullopt,
       "Flow of-Sand in WideChannels"},
      {"the file's own name with its folders differs", "pending", "My Paper", "sources/0190/My_Paper.pdf",
       std::nullopt, "My Paper"},
      {"a title that is only the file's name", "pending", "Flow of Sand Notes", "Flow_of_Sand_Notes.pdf",
       std::nullopt, "Sand Transport in Braided Rivers"},
  };
  for (const auto& c : cases) {
    const std::string id = add({.title = c.title,
                                .file_path = c.file_path,
                                .status = c.status,
                                .segments = {page(1, kFirstPage), page(2, "Second page text.")}});
    ASSERT_TRUE(sort(id, c.owner)) << c.name;
    EXPECT_EQ(title(id), c.expected) << c.name;
  }
}

TEST_F(SortStepTest, AnImplausibleTitleStaysWhenTheFirstPageHasNoTitleLine) {
  const std::string id =
      add({.title = "Results", .segments = {page(1, "Journal of X\nReceived 3 May\n12345")}});
  ASSERT_TRUE(sort(id));
  EXPECT_EQ(title(id), "Results");
}

TEST_F(SortStepTest, SectionsAreSetOnceAndDraftsAreTheOwnersWork) {
  struct Case {
    std::string name;
    std::string kind;
    std::optional<std::string> section;
    std::optional<std::string> owner;
    std::string authors_json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a draft", "draft", std::nullopt, std::nullopt, "[]", "mine/1"},
      {"a code folder", "code", std::nullopt, std::nullopt, "[]", "mine/1"},
      {"the user's choice stays", "pdf", "other", std::nullopt, "[]", "other/0"},
      {"a paper", "pdf", std::nullopt, std::nullopt, "[]", "paper/0"},
      {"the owner among the authors", "pdf", std::nullopt, "Jane Doe", R"([{"given":"Jane","family":"Doe"}])",
       "mine/1"},
      {"no profile name, no owner", "pdf", std::nullopt, std::nullopt, R"([{"given":"Jane","family":"Doe"}])",
       "paper/0"},
  };
  for (const auto& c : cases) {
    const std::string id = add({.kind = c.kind,
                                .section = c.section,
                                .authors_json = c.authors_json,
                                .segments = {page(1, "A short note about sand in rivers.")}});
    ASSERT_TRUE(sort(id, c.owner)) << c.name;
    EXPECT_EQ(section(id), c.expected) << c.name;
  }
}

TEST_F(SortStepTest, AGoneSourceIsNotFound) {
  const std::string id = add({});
  auto ctx = context(id);
  exec("DELETE FROM sources WHERE id = '" + id + "'");
  SortStep step(nullptr);
  auto result = step.run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "not found: source " + id);
  EXPECT_EQ(step.stage(), kStageIndexing);
  EXPECT_FALSE(step.reads_text());
}

TEST(PageText, JoinsPagesUpToTheLastAndEveryUnpagedSegment) {
  core::Segment unpaged;
  unpaged.kind = core::SegmentKind::Section;
  unpaged.text = "web text";
  EXPECT_EQ(page_text({page(1, "one"), page(2, "two"), unpaged, page(6, "six")}, 5), "one\ntwo\nweb text");
  EXPECT_EQ(page_text({page(2, "two")}, 1), "");
}

TEST(ProfileOwnerName, ReadsTheProfilesNameAndSwallowsFailures) {
  const auto dir = ocr_support::scratch_dir();
  const auto path = dir / "profile.json";
  EXPECT_EQ(profile_owner_name(path)->owner_name(), std::nullopt);
  core::Profile profile;
  profile.email = "jane@example.org";
  profile.name = "Jane Doe";
  ASSERT_TRUE(core::save_profile(path, profile));
  EXPECT_EQ(profile_owner_name(path)->owner_name(), "Jane Doe");
  ocr_support::write_file(path, "{not json");
  EXPECT_EQ(profile_owner_name(path)->owner_name(), std::nullopt);
}

}  // namespace
}  // namespace quilo::ingest
