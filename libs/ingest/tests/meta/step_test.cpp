// The metadata step, the writer of what it found, fetched PDFs, and the stored reference
// lists, on a real library database with fake services.

#include "quilo/ingest/meta/step.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meta_fixture.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/ingest/meta/references.hpp"

namespace quilo::ingest::meta::testing {
namespace {

using namespace std::chrono_literals;

WorkMetadata work() {
  WorkMetadata w;
  w.title = "Finding the same paper twice";
  w.authors = {{"Maren", "Holt"}};
  w.year = 2021;
  w.venue = "Journal of Example Library Science";
  w.doi = "10.5555/jels.2021.0042";
  w.abstract = "An abstract.";
  return w;
}

class Apply : public LibraryTest {
 protected:
  core::Metadata meta(const std::string& id) {
    auto m = core::get_source_metadata(db(), id);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : core::Metadata{};
  }
};

TEST_F(Apply, NothingFoundStoresTheTitleCandidateAndFailed) {
  auto id = add("pdf", "paper.pdf");
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataNotFound{"A Title From The Page"}));
  EXPECT_EQ(meta(id).title, "A Title From The Page");
  EXPECT_EQ(meta(id).metadata_status, "failed");
  auto other = add("pdf", "kept.pdf");
  ASSERT_TRUE(apply_metadata_result(db(), other, MetadataNotFound{}));
  EXPECT_EQ(meta(other).title, "kept.pdf");
  EXPECT_EQ(meta(other).metadata_status, "failed");
}

TEST_F(Apply, AFoundWorkFillsTheRowAndAnEmptyAuthorListLeavesTheAuthors) {
  auto id = add();
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataFound{work()}));
  auto m = meta(id);
  EXPECT_EQ(m.title, "Finding the same paper twice");
  EXPECT_EQ(m.authors, (std::vector<core::Author>{{"Maren", "Holt"}}));
  EXPECT_EQ(m.year, 2021);
  EXPECT_EQ(m.doi, "10.5555/jels.2021.0042");
  EXPECT_EQ(m.metadata_status, "matched");
  WorkMetadata bare;
  bare.title = "Another title";
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataFound{bare}));
  EXPECT_EQ(meta(id).authors, (std::vector<core::Author>{{"Maren", "Holt"}}));
  EXPECT_EQ(meta(id).doi, "10.5555/jels.2021.0042");
}

TEST_F(Apply, ADoiAnotherSourceHoldsIsNotedAndLeftOut) {
  // The trashed source is older (a smaller id), but a live one is named first.
  auto trashed = add(), live = add(), id = add();
  exec(fmt::format(
      "UPDATE sources SET doi = '10.5555/JELS.2021.0042', deleted_at = '2026-01-01T00:00:00.000000Z' "
      "WHERE id = '{}'",
      trashed));
  exec(fmt::format("UPDATE sources SET doi = '10.5555/jels.2021.0042' WHERE id = '{}'", live));
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataFound{work()}));
  auto m = meta(id);
  EXPECT_EQ(m.title, "Finding the same paper twice");
  EXPECT_EQ(m.doi, std::nullopt);
  EXPECT_EQ(m.metadata_status, "matched");
  auto notes = core::read_metadata_settings(db());
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].source_id, id);
  EXPECT_EQ((*notes)[0].duplicate_of, live);
  EXPECT_EQ((*notes)[0].by, "doi");
}

TEST_F(Apply, AnArxivIdAnotherSourceHoldsIsNotedAndStoredOnBoth) {
  auto other = add(), id = add();
  exec(fmt::format("UPDATE sources SET arxiv_id = '2101.00001' WHERE id = '{}'", other));
  WorkMetadata w = work();
  w.doi.reset();
  w.arxiv_id = "2101.00001";
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataFound{w}));
  EXPECT_EQ(meta(id).arxiv_id, "2101.00001");
  auto notes = core::read_metadata_settings(db());
  ASSERT_TRUE(notes && notes->size() == 1u);
  EXPECT_EQ((*notes)[0].by, "arxiv_id");
  EXPECT_EQ((*notes)[0].duplicate_of, other);
}

TEST_F(Apply, DetailsAPersonEnteredAreNeverOverwritten) {
  auto id = add("pdf", "My own title");
  exec(fmt::format("UPDATE sources SET metadata_status = 'manual', year = 1999 WHERE id = '{}'", id));
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataFound{work()}));
  ASSERT_TRUE(apply_metadata_result(db(), id, MetadataNotFound{"Other"}));
  auto m = meta(id);
  EXPECT_EQ(m.title, "My own title");
  EXPECT_EQ(m.year, 1999);
  EXPECT_EQ(m.metadata_status, "manual");
}

class Step : public LibraryTest {
 protected:
  FakeServices fakes;
  StepContext context(const std::string& id) {
    auto source = core::source_by_id(db(), id);
    EXPECT_TRUE(source);
    return StepContext{db(), *source, rt::CancellationToken(), [this](float f) { progress.push_back(f); }};
  }
  void page(const std::string& id, std::int64_t n, std::string text) {
    segments.push_back({core::SegmentKind::Page, n, {}, {}, {}, {}, std::move(text)});
    ASSERT_TRUE(core::replace_segments(db(), id, segments));
  }
  MetadataStep step(PdfInfoReader reader = {}) {
    return MetadataStep(fakes.services(), quick_client(), reader);
  }
  std::vector<core::Segment> segments;
  std::vector<float> progress;
};

TEST_F(Step, LooksTheSourceUpFromItsFirstTwoPagesAndWritesTheResult) {
  fakes.server.route("GET", "/crossref/works/*",
                     fake::Reply::ok(fixture("crossref_work.json"), "application/json"));
  auto id = add();
  page(id, 1, "Finding the same paper twice\nMaren Holt");
  page(id, 2, "doi:10.5555/JELS.2021.0042");
  page(id, 3, "doi:10.5555/from-page-three");
  bool read = false;
  auto s = step([&](const std::filesystem::path&) -> core::Result<PdfInfo> {
    read = true;
    return std::unexpected(core::CoreError::unreadable("the file isn't a readable PDF"));
  });
  ASSERT_TRUE(s.run(context(id)));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT doi FROM sources WHERE id = '{}'", id)),
            "10.5555/jels.2021.0042");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT metadata_status FROM sources WHERE id = '{}'", id)),
            "matched");
  EXPECT_EQ(progress, std::vector<float>{0.2f});
  // The file is not on disk: the reader's failure is dropped and the lookup runs on the text.
  EXPECT_TRUE(read);
  EXPECT_EQ(s.stage(), kStageExtracting);
  EXPECT_FALSE(s.reads_text());
}

TEST_F(Step, ManualSourcesWebLinksAndCancelledJobsAreLeftAlone) {
  auto manual = add();
  exec(fmt::format("UPDATE sources SET metadata_status = 'manual' WHERE id = '{}'", manual));
  page(manual, 1, "doi:10.5555/jels.2021.0042");
  ASSERT_TRUE(step().run(context(manual)));

  auto link = add();
  exec(fmt::format("UPDATE sources SET url = 'https://example.org/a', kind = 'web' WHERE id = '{}'", link));
  ASSERT_TRUE(core::replace_segments(db(), link, segments));
  auto ctx = context(link);
  ctx.source.kind = "pdf";  // the job started for a PDF; the row now says web
  ASSERT_TRUE(step().run(ctx));

  auto cancelled = add();
  ASSERT_TRUE(core::replace_segments(db(), cancelled, segments));
  auto cctx = context(cancelled);
  cctx.cancel.cancel();
  ASSERT_TRUE(step().run(cctx));
  EXPECT_TRUE(fakes.server.requests().empty());
  EXPECT_EQ(value<std::string>(fmt::format("SELECT metadata_status FROM sources WHERE id = '{}'", cancelled)),
            "pending");
}

TEST_F(Step, AFailingServiceEndsFailedWithTheTitleFromThePdf) {
  fakes.server.route("GET", "/crossref/works/*", fake::Reply::too_many_requests(10s));
  auto id = add("pdf", "scan0001.pdf");
  page(id, 1, "doi:10.5555/jels.2021.0042");
  std::filesystem::create_directories(dir() / "sources" / id);
  ASSERT_TRUE(base::write_atomic(dir() / "sources" / id / "paper.pdf", "%PDF-1.4"));
  auto s = step([](const std::filesystem::path& path) -> core::Result<PdfInfo> {
    EXPECT_EQ(path.filename(), "paper.pdf");
    PdfInfo info;
    info.title = "Finding the Same Paper Twice";
    return info;
  });
  ASSERT_TRUE(s.run(context(id)));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT metadata_status FROM sources WHERE id = '{}'", id)),
            "failed");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT title FROM sources WHERE id = '{}'", id)),
            "Finding the Same Paper Twice");
  EXPECT_EQ(fakes.server.requests().size(), 1u);
}

class Counting final : public IngestStep {
 public:
  std::uint8_t stage() const override { return kStageExtracting; }
  core::Result<void> run(const StepContext& ctx) const override {
    ++runs;
    return core::replace_segments(ctx.db, ctx.source.id,
                                  {{core::SegmentKind::Page, 1, {}, {}, {}, {}, "no ids"}});
  }
  bool reads_text() const override { return true; }
  mutable int runs = 0;
};

TEST_F(Step, AFetchedPdfIsStoredHashedTitledAndReadAtOnce) {
  auto id = add("web", "https://example.org/paper");
  exec(fmt::format("UPDATE sources SET url = 'https://example.org/paper' WHERE id = '{}'", id));
  Counting reading;
  MetadataStep metadata = step();
  FetchedPdfSteps steps{&reading, &metadata};
  auto ctx = context(id);
  EXPECT_TRUE(
      store_fetched_pdf(steps, ctx, "https://example.org/paper", "x.pdf", "<html>nope</html>").error().text ==
      "The link didn't return a PDF.");
  std::string bytes = std::string(100, ' ') + "%PDF-1.7 body";
  ASSERT_TRUE(store_fetched_pdf(steps, ctx, "https://example.org/paper", "deep_nets-v2.pdf", bytes));
  EXPECT_TRUE(std::filesystem::exists(dir() / "sources" / id / "deep_nets-v2.pdf"));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT title FROM sources WHERE id = '{}'", id)), "deep nets-v2");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT kind FROM sources WHERE id = '{}'", id)), "pdf");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT file_hash FROM sources WHERE id = '{}'", id)),
            base::to_hex(base::sha256(bytes)));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT metadata_status FROM sources WHERE id = '{}'", id)),
            "failed");
  EXPECT_EQ(reading.runs, 1);
  // A second PDF under another name replaces the first; the title the person sees stays.
  ASSERT_TRUE(store_fetched_pdf(steps, ctx, "https://example.org/paper", "final.pdf", "%PDF-1.7 new"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "sources" / id / "deep_nets-v2.pdf"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "sources" / id / "final.pdf"));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT title FROM sources WHERE id = '{}'", id)), "deep nets-v2");
}

TEST(FetchedPdf, TheMagicMustLieWithinTheFirstKilobyte) {
  // Checked before anything is touched: no library is needed to refuse a body.
  StepContext ctx{*core::Db::open(std::filesystem::path(QUILO_TEST_TMP) / "meta-magic"), {}, {}, {}};
  ctx.source.id = "s";
  FetchedPdfSteps none;
  auto refused = [&](std::string bytes) {
    auto r = store_fetched_pdf(none, ctx, "u", "a.pdf", bytes);
    return !r && r.error().text == "The link didn't return a PDF.";
  };
  EXPECT_FALSE(refused(std::string(1019, ' ') + "%PDF-" + std::string(100, 'x')));
  EXPECT_TRUE(refused(std::string(1020, ' ') + "%PDF-" + std::string(100, 'x')));
  EXPECT_TRUE(refused("%PDF"));
}

TEST_F(Step, ReferenceListsAreParsedLinkedAndReplacedWhole) {
  auto cited = add("pdf", "Dogs and their owners in the modern city");
  auto id = add();
  std::vector<core::Segment> segs = {
      {core::SegmentKind::Page,
       1,
       {},
       {},
       {},
       {},
       "Intro.\nReferences\n[1] Smith, J. Learning about cats. Cat Press, 2019."},
      {core::SegmentKind::Page,
       2,
       {},
       {},
       {},
       {},
       "[2] Lee, K. Dogs and their owners in the modern city. Dog Journal, 2020.\n[3] Wang, L. Birds. Bird Letters, "
       "2021. doi:10.5555/birds.1"},
      {core::SegmentKind::Table,
       4,
       {},
       {},
       {},
       "References",
       "1. Park, S. Snails and speed. Slow Letters, 2017.\n"
       "2. Kim, H. Moths at night. Moth Review, 2016.\n"
       "3. Cho, Y. Ants at work. Ant Journal, 2015."},
      {core::SegmentKind::Transcript, 5, {}, {}, {}, "References", "[1] Never, A. Parsed here. 2010."},
  };
  auto stored = parse_reference_list(db(), id, segs);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, 6u);
  auto refs = core::load_source_references(db(), id);
  ASSERT_TRUE(refs);
  EXPECT_EQ((*refs)[1].cited_source_id, cited);
  EXPECT_EQ((*refs)[1].page, 2);
  EXPECT_EQ((*refs)[2].doi, "10.5555/birds.1");
  EXPECT_EQ((*refs)[3].label, "1");
  EXPECT_EQ((*refs)[5].page, 4);
  // Each run replaces the whole list; without a reference section the old rows go.
  EXPECT_EQ(parse_reference_list(db(), id, {segs[2]}).value_or(9), 3u);
  EXPECT_EQ(parse_reference_list(db(), id, {}).value_or(9), 0u);
  EXPECT_EQ(
      value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM source_references WHERE source_id = '{}'", id)),
      0);
}

TEST_F(Step, TheLibraryPassSetsLanguagesAndParsesMissingListsOnce) {
  auto id = add();
  ASSERT_TRUE(core::replace_segments(
      db(), id,
      {{core::SegmentKind::Page,
        1,
        {},
        {},
        {},
        {},
        "Text.\nReferences\n[1] Smith, J. Cats. 2019.\n[2] Lee, K. Dogs and owners. 2020.\n[3] Wang, L. Birds. 2021."}}));
  ASSERT_TRUE(core::replace_chunks(db(), id, {{std::nullopt, "Some text", 2, 1, 1, {}, {}, {}}}));
  int asked = 0;
  auto detect = [&](const std::vector<core::Chunk>& chunks) -> std::optional<std::string> {
    ++asked;
    EXPECT_EQ(chunks.size(), 1u);
    return "en";
  };
  exec("INSERT INTO settings (key, value_json) VALUES ('references.parsed_version', 'abc')");
  detect_library_languages(db(), detect);
  EXPECT_EQ(value<std::string>(fmt::format("SELECT language FROM sources WHERE id = '{}'", id)), "en");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM source_references"), 3);
  EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'references.parsed_version'"),
            "1");
  // Once the version is 1 only languages are looked at.
  exec("DELETE FROM source_references");
  exec("UPDATE sources SET language = NULL");
  detect_library_languages(db(), detect);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM source_references"), 0);
}

}  // namespace
}  // namespace quilo::ingest::meta::testing
