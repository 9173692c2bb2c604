#include "quilo/ingest/meta/matching.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "meta_fixture.hpp"

namespace quilo::ingest::meta::testing {
namespace {

using namespace std::chrono_literals;

const char* kTitle = "Finding the same paper twice: identifiers in personal libraries";

const WorkMetadata* found(const MetadataMatch& m) {
  const auto* f = std::get_if<MetadataFound>(&m);
  return f ? &f->work : nullptr;
}

[[nodiscard]] std::optional<std::string> not_found_title(const MetadataMatch& m) {
  const auto* n = std::get_if<MetadataNotFound>(&m);
  EXPECT_TRUE(n) << "expected no match";
  return n ? n->title_candidate : std::optional<std::string>("(found)");
}

TEST(Matching, TheTitleCandidateComesFromTheInfoEntryOrTheLargestLines) {
  PdfInfo info;
  info.title = "Microsoft Word - draft7.docx";
  info.lines = {{"Journal of Examples 12", 8},
                {"Finding the same paper", 17.2f},
                {"twice: identi-", 17.0f},
                {"fiers in libraries", 17.4f},
                {"Maren Holt", 11},
                {"Another big line", 17.2f},
                {"1234", 30},  // larger, but no letter
                {"", -3}};
  EXPECT_EQ(document_title_candidate(info), "Finding the same paper twice: identifiers in libraries");
  info.title = "A Good Title of the Work";
  EXPECT_EQ(document_title_candidate(info), "A Good Title of the Work");
  PdfInfo no_letters;
  no_letters.lines = {{"1234", 12}, {"word", 0}};
  EXPECT_EQ(document_title_candidate(no_letters), std::nullopt);
}

TEST(Matching, TitleSimilarityIgnoresCaseAccentsAndPunctuation) {
  EXPECT_EQ(title_similarity("Déjà Vu: a STUDY", "deja vu -- a study"), 1.0);
  const std::string base(50, 'a');
  auto changed = [&](int n) {
    std::string s = base;
    for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i) * 2] = 'b';
    return s;
  };
  EXPECT_DOUBLE_EQ(title_similarity(base, changed(1)), 0.98);
  EXPECT_GE(title_similarity(base, changed(4)), 0.92);
  EXPECT_LT(title_similarity(base, changed(5)), 0.92);
  EXPECT_EQ(title_similarity("!!!", "..."), 0.0);
}

TEST(Matching, ReadsAnArxivEntry) {
  std::string feed = fixture("arxiv_feed.xml");
  auto start = feed.find("<entry>") + 7, end = feed.find("</entry>");
  auto w = parse_arxiv_entry(std::string_view(feed).substr(start, end - start), "2101.00001");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Sparse Ranking of Citations in <i>Large</i> Libraries");
  ASSERT_EQ(w->authors.size(), 2u);
  EXPECT_EQ(w->authors[1].family, "Mensah");
  EXPECT_EQ(w->year, 2021);
  EXPECT_EQ(w->venue, "Journal of Citation Studies 4 (2021) 1-12");
  EXPECT_EQ(w->doi, "10.5555/cit.2021.7");
  EXPECT_EQ(w->arxiv_id, "2101.00001");
  EXPECT_EQ(w->abstract, "We rank the citations of a paper by how often readers follow them.");
  EXPECT_FALSE(parse_arxiv_entry("<title>Error</title>", "x"));
  EXPECT_FALSE(parse_arxiv_entry("<title> <b></b> </title>", "x"));
  EXPECT_FALSE(parse_arxiv_entry("<summary>no title</summary>", "x"));
}

class Match : public ::testing::Test {
 protected:
  FakeServices fakes;
  std::shared_ptr<MetadataClient> client = quick_client(2s);
  MetadataInput input(std::string page_text, std::optional<std::string> title = std::nullopt) {
    MetadataInput in;
    in.page_text = std::move(page_text);
    in.pdf_info.title = std::move(title);
    return in;
  }
  MetadataMatch run(const MetadataInput& in) { return match_metadata(*client, fakes.services(), in); }
};

TEST_F(Match, ADoiCrossrefKnowsGivesItsRecordWithTheTextsArxivIdAndAnAbstract) {
  fakes.server.route("GET", "/crossref/works/*",
                     fake::Reply::ok(fixture("crossref_work.json"), "application/json"));
  auto m =
      run(input("Holt 2021\nhttps://doi.org/10.5555/JELS.2021.0042\narXiv:2101.00001v2\nReferences\n10.1/x"));
  const WorkMetadata* w = found(m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->doi, "10.5555/jels.2021.0042");
  EXPECT_EQ(w->arxiv_id, "2101.00001");
  EXPECT_EQ(fakes.server.requests().front().path, "/crossref/works/10.5555%2Fjels.2021.0042");
  // The record had an abstract, so OpenAlex was not asked.
  EXPECT_EQ(fakes.requests_under("/openalex"), 0u);
}

TEST_F(Match, ADoiCrossrefDoesNotKnowFallsBackToArxiv) {
  fakes.server.route("GET", "/arxiv/api/query",
                     fake::Reply::ok(fixture("arxiv_feed.xml"), "application/atom+xml"));
  auto m = run(input("doi:10.5555/unknown arXiv:2101.00001"));
  const WorkMetadata* w = found(m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Sparse Ranking of Citations in <i>Large</i> Libraries");
  EXPECT_EQ(w->doi, "10.5555/cit.2021.7");
  EXPECT_EQ(fakes.server.requests().back().query, "id_list=2101.00001");
}

TEST_F(Match, ArxivsOwnDoisAreDropped) {
  std::string feed = fixture("arxiv_feed.xml");
  feed.replace(feed.find("10.5555/CIT.2021.7"), 18, "10.48550/arXiv.2101.00001");
  fakes.server.route("GET", "/arxiv/api/query", fake::Reply::ok(feed, "application/atom+xml"));
  const WorkMetadata* w = nullptr;
  auto m = run(input("arXiv:2101.00001"));
  w = found(m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->doi, std::nullopt);
}

TEST_F(Match, AnArxivErrorEntryLeadsToTheTitleSearch) {
  fakes.server.route("GET", "/arxiv/api/query",
                     fake::Reply::ok(fixture("arxiv_error.xml"), "application/atom+xml"));
  fakes.server.route("GET", "/crossref/works",
                     fake::Reply::ok(fixture("crossref_search.json"), "application/json"));
  fakes.server.route("GET", "/openalex/works/*",
                     fake::Reply::ok(fixture("openalex_work.json"), "application/json"));
  // The first item's title is too far off; the second has no title; the third is the work,
  // and the page names its author.
  auto m = run(input("arXiv:2101.99999\nMaren Holt, University of Examples", kTitle));
  const WorkMetadata* w = found(m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->doi, "10.5555/jels.2021.0042");
  EXPECT_EQ(w->abstract, "We study how readers keep track of citations, how tools help.");
  EXPECT_EQ(fakes.server.requests()[1].query,
            fmt::format("query.bibliographic={}&rows=5",
                        "Finding+the+same+paper+twice%3A+identifiers+in+personal+libraries"));
}

TEST_F(Match, ATitleHitNeedsAnAuthorOrTheYearPrintedOnTheFirstPages) {
  fakes.server.route("GET", "/crossref/works",
                     fake::Reply::ok(fixture("crossref_search.json"), "application/json"));
  EXPECT_EQ(not_found_title(run(input("Nobody's name here, and no date", kTitle))), kTitle);
  EXPECT_TRUE(found(run(input("Printed in July 2021.", kTitle))));
  EXPECT_EQ(fakes.requests_under("/openalex"), 1u);
}

TEST_F(Match, AFamilyNameOfSeveralWordsMustBePrintedWhole) {
  fakes.server.route("GET", "/crossref/works",
                     fake::Reply::ok(R"({"message":{"items":[{"title":["A Long Enough Title For Matching"],
                                     "author":[{"given":"Ana","family":"de la Vega"}]}]}})",
                                     "application/json"));
  EXPECT_FALSE(found(run(input("by Ana de Vega", "A Long Enough Title For Matching"))));
  EXPECT_TRUE(found(run(input("by Ana de la Vega", "A Long Enough Title For Matching"))));
}

TEST_F(Match, AServiceFailureStopsTheSearchAtOnce) {
  struct Case {
    const char* name;
    fake::Reply crossref;
  };
  Case cases[] = {
      {"server error", fake::Reply::with_status(500, "oops")},
      {"rate limit", fake::Reply::too_many_requests(30s)},
      {"time-out", fake::Reply::ok(fixture("crossref_work.json"), "application/json").delay(5s)},
  };
  for (Case& c : cases) {
    FakeServices local;
    local.server.route("GET", "/crossref/works/*", c.crossref);
    auto quick = quick_client(300ms);
    auto m =
        match_metadata(*quick, local.services(), input("10.5555/jels.2021.0042 arXiv:2101.00001", kTitle));
    EXPECT_EQ(not_found_title(m), kTitle) << c.name;
    // No arXiv request and no title search after the stop.
    EXPECT_EQ(local.server.requests().size(), 1u) << c.name;
  }
}

TEST_F(Match, NothingToGoOnMeansNoRequest) {
  EXPECT_EQ(not_found_title(run(input("plain text without identifiers"))), std::nullopt);
  EXPECT_TRUE(fakes.server.requests().empty());
}

}  // namespace
}  // namespace quilo::ingest::meta::testing
