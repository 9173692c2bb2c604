#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quilo/base/url.hpp"
#include "quilo/ingest/meta/http.hpp"
#include "quilo/ingest/web/paper_pdf.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::web {
namespace {

namespace fake = net::fake;

std::string pdf_of(std::size_t size) {
  std::string body(size, 'x');
  body.replace(0, 5, "%PDF-");
  return body;
}

// Hidden web views that answer from tables.
class ScriptedWebView : public WebViewFetcher {
 public:
  std::map<std::string, Page> pages;
  std::map<std::string, std::string> pdfs;
  std::expected<std::string, std::string> library = std::unexpected(std::string("not signed in"));
  mutable std::vector<std::string> asked;

  std::expected<Page, std::string> fetch_page(std::string_view url, const StopCheck&) const override {
    asked.push_back("page " + std::string(url));
    auto it = pages.find(std::string(url));
    if (it == pages.end()) return std::unexpected("no page");
    return it->second;
  }
  std::expected<std::string, std::string> fetch_pdf(std::string_view url, const StopCheck&) const override {
    asked.push_back("pdf " + std::string(url));
    auto it = pdfs.find(std::string(url));
    if (it == pdfs.end()) return std::unexpected("nothing there");
    return it->second;
  }
  std::expected<std::string, std::string> fetch_pdf_via_library(std::string_view url,
                                                                const StopCheck&) const override {
    asked.push_back("library " + std::string(url));
    return library;
  }
};

std::string atom_entry(std::string_view id, std::string_view title, std::string_view author, int year,
                       std::optional<std::string_view> doi = std::nullopt) {
  return fmt::format(
      "<entry><id>http://arxiv.org/abs/{}v2</id><published>{}-03-01T00:00:00Z</published><title>{}</title>"
      "<author><name>{}</name></author>{}</entry>",
      id, year, title, author, doi ? fmt::format("<arxiv:doi>{}</arxiv:doi>", *doi) : "");
}

constexpr std::string_view kTitle = "Mapping Mountain Glaciers from Space";
constexpr std::string_view kDoi = "10.1000/glacier.7";

// The services, the resolver, a publisher and the arXiv PDF host on one fake server.
class PaperSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("GET", "/openalex/*", [this](const fake::Recorded&) { return openalex; });
    server.route("GET", "/unpaywall/*", [this](const fake::Recorded&) { return unpaywall; });
    server.route("GET", "/arxiv/api/*", [this](const fake::Recorded&) { return arxiv; });
    server.route("GET", "/doi/*", [this](const fake::Recorded&) { return landing; });
    server.route("GET", "/files/*", [this](const fake::Recorded& r) {
      auto it = files.find(r.path);
      if (it == files.end()) return fake::Reply::with_status(404, "missing");
      return fake::Reply::ok(it->second, "application/pdf");
    });
    meta::MetadataClientSettings settings;
    settings.request_interval = [](std::string_view) { return std::chrono::milliseconds(0); };
    metadata = pdf_search_metadata(std::make_shared<meta::MetadataClient>(settings));
    ctx.metadata = metadata.get();
    ctx.page_fetcher = fetcher.get();
    ctx.services.openalex = server.url("/openalex/");
    ctx.services.unpaywall = server.url("/unpaywall/");
    ctx.services.arxiv = server.url("/arxiv/api/");
    ctx.doi_resolver = server.url("/doi");
    ctx.arxiv_pdf_base = server.url("/files/arxiv");
    request.title = kTitle;
    request.doi = std::string(kDoi);
    request.year = 2021;
    request.first_author_family = "Varno";
  }

  PaperPdfOutcome search(const StopCheck& stop = {}) { return find_paper_pdf(ctx, request, stop); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  fake::Server server;
  fake::Reply openalex = fake::Reply::with_status(404, "{}");
  fake::Reply unpaywall = fake::Reply::with_status(404, "{}");
  fake::Reply arxiv = fake::Reply::ok("<feed></feed>", "application/atom+xml");
  fake::Reply landing = fake::Reply::with_status(404, "gone");
  std::map<std::string, std::string> files;
  FetchClientHandle fetcher = build_fetch_client();
  std::shared_ptr<const MetadataHttp> metadata;
  ScriptedWebView view;
  PaperPdfContext ctx;
  PaperPdfRequest request;
};

TEST_F(PaperSearch, TheCallersLinksComeFirst) {
  files["/files/mine.pdf"] = pdf_of(3'000);
  request.candidate_links = {server.url("/files/mine.pdf")};
  auto outcome = search();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->via, PdfVia::OpenAlex);
  EXPECT_EQ(outcome.found->file_name, "mine.pdf");
  // OpenAlex is asked before the caller's links are tried.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/openalex/works/doi:10.1000%2Fglacier.7", "/files/mine.pdf"}));
  EXPECT_EQ(server.requests()[0].header("Accept"), "application/json");
}

TEST_F(PaperSearch, OpenAlexThenUnpaywallLocations) {
  files["/files/oa.pdf"] = pdf_of(4'000);
  openalex = fake::Reply::ok(
      fmt::format(R"({{"best_oa_location":{{"pdf_url":null}},"locations":[7,{{"pdf_url":"ftp://x"}},)"
                  R"({{"pdf_url":"{}"}}]}})",
                  server.url("/files/oa.pdf")),
      "application/json");
  auto outcome = search();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->via, PdfVia::OpenAlex);

  openalex = fake::Reply::ok("{} trailing", "application/json");
  unpaywall =
      fake::Reply::ok(fmt::format(R"({{"best_oa_location":{{"url_for_pdf":"{}"}},"oa_locations":[]}})",
                                  server.url("/files/oa.pdf")),
                      "application/json");
  auto second = search();
  ASSERT_TRUE(second.found);
  EXPECT_EQ(second.found->via, PdfVia::Unpaywall);
  const auto requests = server.requests();
  const auto asked = std::find_if(requests.begin(), requests.end(),
                                  [](const fake::Recorded& r) { return r.path.starts_with("/unpaywall/"); });
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ(asked->path, "/unpaywall/v2/10.1000/glacier.7");
  EXPECT_EQ(asked->query, "email=contact%40quilo.app");
}

TEST_F(PaperSearch, AnAddressListedTwiceIsDownloadedOnce) {
  const std::string broken = server.url("/files/broken.pdf");
  openalex = fake::Reply::ok(fmt::format(R"({{"best_oa_location":{{"pdf_url":"{}"}}}})", broken),
                             "application/json");
  unpaywall = fake::Reply::ok(fmt::format(R"({{"oa_locations":[{{"url_for_pdf":"{}"}}]}})", broken),
                              "application/json");
  auto outcome = search();
  EXPECT_FALSE(outcome.found);
  EXPECT_TRUE(outcome.had_candidates);
  EXPECT_EQ(server.count("/files/broken.pdf"), 1u);
}

TEST_F(PaperSearch, APreprintWhoseAuthorYearAndTitleAgree) {
  files["/files/arxiv/pdf/2103.04567"] = pdf_of(5'000);
  arxiv = fake::Reply::ok("<feed>" + atom_entry("2103.04567", kTitle, "K. Varno", 2023) + "</feed>",
                          "application/atom+xml");
  auto outcome = search();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->via, PdfVia::Preprint);
  const auto requests = server.requests();
  const auto asked = std::find_if(requests.begin(), requests.end(),
                                  [](const fake::Recorded& r) { return r.path.starts_with("/arxiv/"); });
  ASSERT_NE(asked, requests.end());
  EXPECT_EQ(asked->path, "/arxiv/api/query");
  EXPECT_EQ(asked->query, "search_query=ti%3A%22Mapping+Mountain+Glaciers+from+Space%22&max_results=5");
}

TEST_F(PaperSearch, PreprintChoices) {
  files["/files/arxiv/pdf/2103.00001"] = pdf_of(5'000);
  files["/files/arxiv/pdf/2103.00002"] = pdf_of(5'000);
  const struct {
    const char* name;
    std::string entries;
    std::optional<std::string> family;
    std::string title;
    std::optional<std::string> pdf;  // the path downloaded
  } cases[] = {
      {"family name differing in case and punctuation, with words before it",
       atom_entry("2103.00001", kTitle, "Kel van Var-no", 2019), "VARNO", std::string(kTitle),
       "/files/arxiv/pdf/2103.00001"},
      {"two years apart", atom_entry("2103.00001", kTitle, "Kel Varno", 2019), "Varno", std::string(kTitle),
       "/files/arxiv/pdf/2103.00001"},
      {"three years apart", atom_entry("2103.00001", kTitle, "Kel Varno", 2018), "Varno", std::string(kTitle),
       std::nullopt},
      {"another first author", atom_entry("2103.00001", kTitle, "Ada Lindqvist", 2021), "Varno",
       std::string(kTitle), std::nullopt},
      {"two matches with different DOIs",
       atom_entry("2103.00001", kTitle, "Kel Varno", 2021, "10.1/a") +
           atom_entry("2103.00002", kTitle, "Kel Varno", 2021, "10.1/b"),
       "Varno", std::string(kTitle), std::nullopt},
      {"two matches without DOI give the first",
       atom_entry("2103.00001", kTitle, "Kel Varno", 2021) +
           atom_entry("2103.00002", kTitle, "Kel Varno", 2021),
       "Varno", std::string(kTitle), "/files/arxiv/pdf/2103.00001"},
      {"a different title", atom_entry("2103.00001", "Sea Ice Thickness from Radar Data", "Kel Varno", 2021),
       "Varno", std::string(kTitle), std::nullopt},
      {"no family name", atom_entry("2103.00001", kTitle, "Kel Varno", 2021), std::nullopt,
       std::string(kTitle), std::nullopt},
      {"a title of punctuation only", atom_entry("2103.00001", kTitle, "Kel Varno", 2021), "Varno", "?! --",
       std::nullopt},
  };
  request.doi.reset();
  for (const auto& c : cases) {
    arxiv = fake::Reply::ok("<feed>" + c.entries + "</feed>", "application/atom+xml");
    request.first_author_family = c.family;
    request.title = c.title;
    const std::size_t before = server.requests().size();
    auto outcome = search();
    EXPECT_EQ(outcome.found.has_value(), c.pdf.has_value()) << c.name;
    const auto requests = server.requests();
    std::optional<std::string> downloaded;
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].path.starts_with("/files/")) downloaded = requests[i].path;
    EXPECT_EQ(downloaded, c.pdf) << c.name;
  }
  // Neither a missing family name nor a title without words reaches arXiv.
  EXPECT_EQ(count_prefix("/arxiv/"), std::size(cases) - 2);
}

TEST_F(PaperSearch, WithoutADoiOnlyTheCallersLinksAndArxiv) {
  request.doi.reset();
  request.candidate_links = {"file:///home/me/paper.pdf"};
  auto outcome = search();
  EXPECT_FALSE(outcome.found);
  EXPECT_TRUE(outcome.had_candidates);
  EXPECT_EQ(paths(), std::vector<std::string>{"/arxiv/api/query"});
}

TEST_F(PaperSearch, ThePublishersLandingPage) {
  files["/files/article.pdf"] = pdf_of(6'000);
  landing = fake::Reply::ok(
      R"(<html><head><meta name="citation_pdf_url" content="/files/article.pdf"></head></html>)",
      "text/html");
  auto outcome = search();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->via, PdfVia::Publisher);
  EXPECT_EQ(server.count("/doi/10.1000/glacier.7"), 1u);

  // A DOI that resolves straight to a PDF is found through the reply's final address.
  server.route("GET", "/direct.pdf", fake::Reply::ok(pdf_of(7'000), "application/pdf"));
  landing = fake::Reply::redirect(server.url("/direct.pdf"));
  auto direct = search();
  ASSERT_TRUE(direct.found);
  EXPECT_EQ(direct.found->via, PdfVia::Publisher);
  EXPECT_EQ(direct.found->bytes.size(), 7'000u);
}

TEST_F(PaperSearch, ARefusedOrChallengedLandingPageGoesToTheWebViews) {
  const std::string landing_url = server.url("/doi/10.1000/glacier.7");
  view.pages[landing_url] = {R"(<meta name="citation_pdf_url" content="https://publisher.example/a.pdf">)",
                             ""};
  view.pdfs["https://publisher.example/a.pdf"] = pdf_of(8'000);
  for (fake::Reply reply : {fake::Reply::with_status(403, "denied"),
                            fake::Reply::ok("<title>Just a moment...</title>", "text/html")}) {
    landing = reply;
    ctx.web_view = nullptr;
    EXPECT_FALSE(search().found);
    ctx.web_view = &view;
    auto outcome = search();
    ASSERT_TRUE(outcome.found);
    EXPECT_EQ(outcome.found->via, PdfVia::Publisher);
    EXPECT_EQ(outcome.found->file_name, "paper.pdf");
  }
}

TEST_F(PaperSearch, TheLibraryProxyLast) {
  ctx.web_view = &view;
  ctx.library_proxy = "  https://proxy.example/login?url=  ";
  view.library = pdf_of(9'000);
  auto outcome = search();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(outcome.found->via, PdfVia::Library);
  EXPECT_EQ(outcome.found->file_name, "paper.pdf");
  EXPECT_EQ(view.asked.back(), "library https://proxy.example/login?url=" +
                                   base::form_urlencode(server.url("/doi/10.1000/glacier.7")));

  view.library = std::string("<html>Sign in to your library</html>");
  EXPECT_FALSE(search().found);
  view.library = std::unexpected(std::string("the window was closed"));
  EXPECT_FALSE(search().found);
  ctx.library_proxy.reset();
  view.asked.clear();
  EXPECT_FALSE(search().found);
  for (const std::string& a : view.asked) EXPECT_FALSE(a.starts_with("library")) << a;
}

TEST_F(PaperSearch, AStopEndsTheSearchBetweenStages) {
  files["/files/mine.pdf"] = pdf_of(3'000);
  request.candidate_links = {server.url("/files/mine.pdf")};
  ctx.web_view = &view;
  ctx.library_proxy = "https://proxy.example/?url=";
  auto outcome = search([] { return true; });
  EXPECT_FALSE(outcome.found);
  EXPECT_TRUE(outcome.had_candidates);
  EXPECT_EQ(paths(), std::vector<std::string>{"/openalex/works/doi:10.1000%2Fglacier.7"});
  EXPECT_TRUE(view.asked.empty());
}

TEST_F(PaperSearch, HostileRepliesOnlyEmptyTheirStage) {
  openalex = fake::Reply::ok(std::string(200'000, '[') + std::string(200'000, ']'), "application/json");
  unpaywall = fake::Reply::ok(std::string(6'000'000, '{'), "application/json");
  arxiv = fake::Reply::ok("<feed><entry><id>http://arxiv.org/abs/2103.1", "application/atom+xml");
  landing = fake::Reply::ok(std::string(5'000'000, '<'), "text/html");
  auto outcome = search();
  EXPECT_FALSE(outcome.found);
  EXPECT_FALSE(outcome.had_candidates);
}

}  // namespace
}  // namespace quilo::ingest::web
