#include "quilo/ingest/meta/manual.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace quilo::ingest::meta {
namespace {

class ManualDetails : public ingest::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    id = add_link("https://example.org/a", "pdf", "Old title");
  }

  MetadataEdit edit(std::string title = "A Study of Things") {
    MetadataEdit e;
    e.title = std::move(title);
    return e;
  }

  std::string id;
};

TEST_F(ManualDetails, CleanedValuesAreStoredAsSetByHand) {
  MetadataEdit e = edit("  A Study\n  of\tThings  ");
  e.year = 2019;
  e.authors = {"Varno, Kel", "   ", "Ada Lindqvist"};
  e.venue = "  Journal of\n Tests ";
  e.doi = "HTTPS://DOI.ORG/10.1000/ABC.Def";
  e.arxiv_id = "https://arxiv.org/abs/2101.01234v3";
  e.abstract = "\n  First line.\n\n  Second  line.  \n";
  auto saved = save_manual_metadata(db(), id, e);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->title, "A Study of Things");
  EXPECT_EQ(saved->year, 2019);
  ASSERT_EQ(saved->authors.size(), 2u);
  EXPECT_EQ(saved->authors[0].family, "Varno");
  EXPECT_EQ(saved->authors[1].family, "Lindqvist");
  EXPECT_EQ(saved->venue, "Journal of Tests");
  EXPECT_EQ(saved->doi, "10.1000/abc.def");
  EXPECT_EQ(saved->arxiv_id, "2101.01234");
  EXPECT_EQ(saved->abstract, "First line.\n\n  Second  line.");
  EXPECT_EQ(saved->metadata_status, "manual");
  EXPECT_EQ(value<std::string>("SELECT title FROM sources WHERE id = ?1", id), "A Study of Things");
}

TEST_F(ManualDetails, EveryFieldIsWrittenSoBlankOnesClearWhatWasStored) {
  MetadataEdit full = edit();
  full.year = 2001;
  full.venue = "Venue";
  full.doi = "10.1000/xy";
  full.arxiv_id = "2101.01234";
  full.abstract = "Abstract";
  auto first = save_manual_metadata(db(), id, full);
  ASSERT_TRUE(first) << first.error().display();
  MetadataEdit blank = edit();
  blank.venue = "  ";
  blank.doi = " ";
  blank.arxiv_id = "";
  blank.abstract = "\n";
  auto saved = save_manual_metadata(db(), id, blank);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->year, std::nullopt);
  EXPECT_EQ(saved->venue, std::nullopt);
  EXPECT_EQ(saved->doi, std::nullopt);
  EXPECT_EQ(saved->arxiv_id, std::nullopt);
  EXPECT_EQ(saved->abstract, std::nullopt);
}

TEST_F(ManualDetails, IdentifiersInTheirUsualForms) {
  const struct {
    std::optional<std::string> doi, arxiv;
    std::optional<std::string> stored_doi, stored_arxiv;
  } cases[] = {
      {"doi: 10.1234/XYZ-1", std::nullopt, "10.1234/xyz-1", std::nullopt},
      {"http://dx.doi.org/10.1234/abc", std::nullopt, "10.1234/abc", std::nullopt},
      {std::nullopt, "2101.01234", std::nullopt, "2101.01234"},
      {std::nullopt, "arXiv:2101.01234", std::nullopt, "2101.01234"},
      {std::nullopt, "arXiv:2101.01234v2", std::nullopt, "2101.01234"},
      {std::nullopt, "hep-th/9901001", std::nullopt, "hep-th/9901001"},
  };
  for (const auto& c : cases) {
    MetadataEdit e = edit();
    e.doi = c.doi;
    e.arxiv_id = c.arxiv;
    auto saved = save_manual_metadata(db(), id, e);
    ASSERT_TRUE(saved) << c.doi.value_or("") << c.arxiv.value_or("") << ": " << saved.error().display();
    EXPECT_EQ(saved->doi, c.stored_doi);
    EXPECT_EQ(saved->arxiv_id, c.stored_arxiv);
  }
}

TEST_F(ManualDetails, RefusalsWriteNothing) {
  const auto with = [&](auto change) {
    MetadataEdit e = edit("New title");
    change(e);
    return e;
  };
  const struct {
    const char* name;
    MetadataEdit edit;
    std::string message;
  } cases[] = {
      {"blank title", with([](MetadataEdit& e) { e.title = " \n "; }), "invalid input: a title is required"},
      {"year 999", with([](MetadataEdit& e) { e.year = 999; }), "invalid input: year 999"},
      {"year 10000", with([](MetadataEdit& e) { e.year = 10000; }), "invalid input: year 10000"},
      {"a DOI with a final full stop", with([](MetadataEdit& e) { e.doi = "10.1000/Abc."; }),
       "invalid input: 10.1000/Abc. isn't a DOI (10.xxxx/...)"},
      {"a DOI with text around it", with([](MetadataEdit& e) { e.doi = "see 10.1000/abc"; }),
       "invalid input: see 10.1000/abc isn't a DOI (10.xxxx/...)"},
      {"not an arXiv id", with([](MetadataEdit& e) { e.arxiv_id = "hello"; }),
       "invalid input: hello isn't an arXiv ID"},
      {"an arXiv id with its subject class", with([](MetadataEdit& e) { e.arxiv_id = "2101.01234 [cs.LG]"; }),
       "invalid input: 2101.01234 [cs.LG] isn't an arXiv ID"},
  };
  for (const auto& c : cases) {
    auto saved = save_manual_metadata(db(), id, c.edit);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().display(), c.message) << c.name;
  }
  for (int year : {1000, 9999}) {
    MetadataEdit e = edit();
    e.year = year;
    EXPECT_TRUE(save_manual_metadata(db(), id, e)) << year;
  }
  EXPECT_EQ(value<std::string>("SELECT title FROM sources WHERE id = ?1", id), "A Study of Things");
}

TEST_F(ManualDetails, AMissingSourceAndATakenDoi) {
  auto missing = save_manual_metadata(db(), "no-such-source", edit());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: source no-such-source");

  MetadataEdit e = edit();
  e.doi = "10.1000/shared";
  ASSERT_TRUE(save_manual_metadata(db(), id, e));
  const std::string other = add_link("https://example.org/b", "pdf", "Other");
  auto taken = save_manual_metadata(db(), other, e);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "already exists: another source has DOI 10.1000/shared");
}

}  // namespace
}  // namespace quilo::ingest::meta
