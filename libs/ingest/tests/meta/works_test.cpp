#include "quilo/ingest/meta/works.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "meta_fixture.hpp"
#include "quilo/base/url.hpp"

namespace quilo::ingest::meta::testing {
namespace {

using namespace std::chrono_literals;

TEST(Works, CleanMarkupDropsTagsDecodesReferencesAndCollapsesSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<i>E. coli</i>growth", "E. coli growth"},
      {"Cats &amp; dogs", "Cats & dogs"},
      {"&#x3B1;-helix &#946;", "α-helix β"},
      {"&#55296; stays", "&#55296; stays"},              // a surrogate
      {"&#x110000; stays", "&#x110000; stays"},          // past the last code point
      {"&#99999999999; stays", "&#99999999999; stays"},  // does not fit
      {"&lt;i&gt;kept&lt;/i&gt;", "<i>kept</i>"},        // an escaped tag comes out as text
      {"  a \n\t b  ", "a b"},
      {"&bogus; &nbsp;x", "&bogus; x"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_markup(c.in), c.out) << c.in;
}

TEST(Works, InvertedIndexesComeBackInPositionOrder) {
  EXPECT_EQ(abstract_from_inverted_index(JsonValue::parse(R"({"world":[1],"hello":[0,2]})")),
            "hello world hello");
  EXPECT_EQ(abstract_from_inverted_index(JsonValue::parse(R"({"b":[0],"a":[0]})")), "a b");
  EXPECT_EQ(abstract_from_inverted_index(JsonValue::parse(R"({"x":[-1,1.5,"2"],"y":[3],"z":"no"})")), "y");
  EXPECT_EQ(abstract_from_inverted_index(JsonValue::parse(R"({"x":[]})")), std::nullopt);
  EXPECT_EQ(abstract_from_inverted_index(JsonValue::parse(R"([1,2])")), std::nullopt);
}

TEST(Works, ReadsACrossrefWork) {
  auto reply = JsonValue::parse(fixture("crossref_work.json"));
  auto w = crossref_item_metadata(reply["message"]);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Finding the same paper twice: identifiers in personal libraries");
  EXPECT_EQ(w->year, 2021);
  EXPECT_EQ(w->venue, "Journal of Example Library Science");
  EXPECT_EQ(w->doi, "10.5555/jels.2021.0042");
  EXPECT_EQ(w->arxiv_id, std::nullopt);
  EXPECT_EQ(
      w->abstract,
      "We study how readers keep track of the papers they cite, and how <i>tools</i> help them find the same "
      "work again.");
  ASSERT_EQ(w->authors.size(), 3u);
  EXPECT_EQ(w->authors[1], (core::Author{"Tomás", "Aguilar-Reyes"}));
  EXPECT_EQ(w->authors[2], (core::Author{"", "The Library Data Consortium"}));
}

TEST(Works, CrossrefFieldsFollowTheirRules) {
  auto item = [](const char* json) { return crossref_item_metadata(JsonValue::parse(json)); };
  EXPECT_FALSE(item(R"({"title":[]})"));
  EXPECT_FALSE(item(R"({"title":["<b> </b>"]})"));
  EXPECT_FALSE(item(R"({"title":"not an array"})"));
  EXPECT_FALSE(item(R"([1])"));
  EXPECT_EQ(
      item(R"({"title":["T"],"issued":{"date-parts":[[null]]},"published-print":{"date-parts":[[2019,3]]}})")
          ->year,
      2019);
  EXPECT_EQ(
      item(R"({"title":["T"],"issued":{"date-parts":[[2019.5]]},"created":{"date-parts":[[-44]]}})")->year,
      -44);
  EXPECT_EQ(item(R"({"title":["T"],"DOI":"10.1000/ABC"})")->doi, "10.1000/abc");
  EXPECT_EQ(item(R"({"title":["T"],"abstract":"<jats:p>Abstract: </jats:p>"})")->abstract, std::nullopt);
  EXPECT_EQ(crossref_author(JsonValue::parse(R"({"given":" Ann ","family":" Lee "})")),
            (core::Author{"Ann", "Lee"}));
  EXPECT_EQ(crossref_author(JsonValue::parse(R"({"given":"Ann Lee"})")), (core::Author{"Ann", "Lee"}));
  EXPECT_EQ(crossref_author(JsonValue::parse(R"(42)")), std::nullopt);
}

TEST(Works, SearchesCrossrefAndKeepsItemsInOrder) {
  FakeServices fakes;
  fakes.server.route("GET", "/crossref/works",
                     fake::Reply::ok(fixture("crossref_search.json"), "application/json"));
  auto client = quick_client();
  auto found = search_crossref(*client, fakes.services().crossref + "/", "deep learning");
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].doi, "10.5555/other.1");
  EXPECT_EQ((*found)[1].year, 2021);
  auto request = fakes.server.requests().back();
  EXPECT_EQ(request.path, "/crossref/works");
  EXPECT_EQ(request.query, "query.bibliographic=deep+learning&rows=5");
}

TEST(Works, CrossrefErrorsAndOddRepliesFollowTheirRules) {
  FakeServices fakes;
  auto client = quick_client();
  script(fakes.server, "/crossref/works",
         {fake::Reply::with_status(503, "Service Unavailable"), fake::Reply::ok("<html>not json</html>"),
          fake::Reply::ok(R"({"message":{"items":{}}})"), fake::Reply::ok("[[[[[["),
          fake::Reply::ok(std::string(1 << 20, '[') + std::string(1 << 20, ']'), "application/json")});
  auto failed = search_crossref(*client, fakes.services().crossref, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            fmt::format("HTTP 503 from {}/works?query.bibliographic=x&rows=5", fakes.services().crossref));
  for (int i = 0; i < 3; ++i) {
    auto empty = search_crossref(*client, fakes.services().crossref, "x");
    ASSERT_TRUE(empty) << i;
    EXPECT_TRUE(empty->empty()) << i;
  }
  // Nested deeper than any real reply: read as no JSON, without building it.
  auto deep = search_crossref(*client, fakes.services().crossref, "x");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->empty());
  const auto before = fakes.server.requests().size();
  EXPECT_TRUE(search_crossref(*client, "::not a base::", "x")->empty());
  EXPECT_EQ(fakes.server.requests().size(), before);
}

TEST(Works, FillsAMissingAbstractFromOpenAlex) {
  FakeServices fakes;
  script(fakes.server, "/openalex/works/*",
         {fake::Reply::ok(fixture("openalex_work.json"), "application/json"),
          fake::Reply::with_status(500, "oops")});
  auto client = quick_client();
  WorkMetadata w;
  w.doi = "10.1000/xyz";
  auto filled = fill_openalex_abstract(*client, fakes.services().openalex, w);
  EXPECT_EQ(filled.abstract, "We study how readers keep track of citations, how tools help.");
  EXPECT_EQ(fakes.server.requests().back().path, "/openalex/works/doi:10.1000%2Fxyz");
  // Nothing to fill, or nothing to fill it with: no request.
  w.abstract = "kept";
  EXPECT_EQ(fill_openalex_abstract(*client, fakes.services().openalex, w).abstract, "kept");
  WorkMetadata no_doi;
  EXPECT_EQ(fill_openalex_abstract(*client, fakes.services().openalex, no_doi).abstract, std::nullopt);
  EXPECT_EQ(fakes.requests_under("/openalex"), 1u);
  w.abstract.reset();
  EXPECT_EQ(fill_openalex_abstract(*client, fakes.services().openalex, w).abstract, std::nullopt);
}

TEST(Works, ReadsAnOpenAlexWork) {
  auto w = parse_openalex_work(JsonValue::parse(fixture("openalex_work.json")));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Finding the same paper twice: identifiers in personal libraries");
  EXPECT_EQ(w->year, 2021);
  EXPECT_EQ(w->cited_by_count, 7);
  EXPECT_EQ(w->authors,
            (std::vector<std::string>{"Maren Holt", "Tomás Aguilar-Reyes", "The Library Data Consortium"}));
  EXPECT_EQ(w->venue, "Journal of Example Library Science");
  EXPECT_EQ(w->doi, "10.5555/jels.2021.0042");
  EXPECT_EQ(w->url, "https://doi.org/10.5555/jels.2021.0042");
  EXPECT_EQ(w->free_pdf, "https://repository.example.org/jels-0042.pdf");
  EXPECT_EQ(w->abstract, "We study how readers keep track of citations, how tools help.");
  EXPECT_FALSE(parse_openalex_work(JsonValue()));
  EXPECT_FALSE(parse_openalex_work(JsonValue::parse(R"({"id":"https://openalex.org/W1"})")));
  auto bare = parse_openalex_work(JsonValue::parse(
      R"({"id":"https://openalex.org/W1","display_name":"A title","best_oa_location":{"pdf_url":"javascript:x"}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, "https://openalex.org/W1");
  EXPECT_EQ(bare->free_pdf, std::nullopt);
}

TEST(Works, LookupCachesAnswersButNotFailures) {
  FakeServices fakes;
  std::atomic<int> unknown{0};
  fakes.server.route("GET", "/openalex/works/*", [&](const fake::Recorded& r) {
    if (r.path.ends_with("10.5555%2Fjels.2021.0042"))
      return fake::Reply::ok(fixture("openalex_work.json"), "application/json");
    if (r.path.ends_with("10.5555%2Fbusy")) return fake::Reply::with_status(503, "busy");
    if (r.path.ends_with("10.5555%2Fnotjson")) return fake::Reply::ok("<html>", "text/html");
    ++unknown;
    return fake::Reply::with_status(404, R"({"error":"Not Found"})");
  });
  auto client = quick_client();
  LookupCache cache;
  const auto services = fakes.services();
  auto first = lookup_metadata(*client, cache, services, "  10.5555/JELS.2021.0042 ");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->title, "Finding the same paper twice: identifiers in personal libraries");
  auto again = lookup_metadata(*client, cache, services, "10.5555/jels.2021.0042");
  ASSERT_TRUE(again && *again);
  auto request = fakes.server.requests().front();
  EXPECT_EQ(request.path, "/openalex/works/doi:10.5555%2Fjels.2021.0042");
  EXPECT_EQ(request.query, fmt::format("select={}", base::form_urlencode(kOpenAlexSelect)));
  EXPECT_EQ(fakes.requests_under("/openalex"), 1u);

  for (int i = 0; i < 2; ++i) {
    auto missing = lookup_metadata(*client, cache, services, "10.5555/unknown");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
  EXPECT_EQ(unknown.load(), 1);
  auto not_json = lookup_metadata(*client, cache, services, "10.5555/notjson");
  ASSERT_TRUE(not_json);
  EXPECT_FALSE(*not_json);
  for (int i = 0; i < 2; ++i) {
    auto busy = lookup_metadata(*client, cache, services, "10.5555/busy");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().display().starts_with("HTTP 503 from ")) << busy.error().display();
  }
  EXPECT_EQ(fakes.server.count("/openalex/works/doi:10.5555%2Fbusy"), 2u);

  // A full cache is emptied before the next answer goes in.
  for (std::size_t i = cache.size(); i < LookupCache::kCapacity; ++i)
    cache.put(fmt::format("filler {}", i), {});
  EXPECT_EQ(cache.size(), LookupCache::kCapacity);
  ASSERT_TRUE(lookup_metadata(*client, cache, services, "10.5555/unknown-2"));
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(lookup_metadata(*client, cache, services, "10.5555/jels.2021.0042"));
  EXPECT_EQ(fakes.requests_under("/openalex/works/doi:10.5555%2Fjels"), 2u);
}

TEST(Works, SearchesOpenAlexWorks) {
  FakeServices fakes;
  std::string work = fixture("openalex_work.json");
  std::string results = "{\"meta\":{\"count\":9},\"results\":[" + work + ",{\"id\":\"x\"}," + work + "," +
                        work + "," + work + "," + work + "," + work + "]}";
  script(fakes.server, "/openalex/works",
         {fake::Reply::ok(results, "application/json"), fake::Reply::too_many_requests(1s)});
  auto client = quick_client();
  auto found = search_openalex_works(*client, fakes.services(), "same paper twice");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->size(), 5u);
  auto q = fakes.server.requests().back().query;
  EXPECT_TRUE(q.starts_with("search=same+paper+twice&per-page=5&select=id%2Cdoi")) << q;
  auto limited = search_openalex_works(*client, fakes.services(), "x");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().display().starts_with("HTTP 429 from ")) << limited.error().display();
}

}  // namespace
}  // namespace quilo::ingest::meta::testing
