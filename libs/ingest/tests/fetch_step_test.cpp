#include "quilo/ingest/web/fetch_step.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ingest/web/links.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::web {
namespace {

namespace fake = net::fake;
namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, '\x02');

std::string pdf_bytes() {
  std::string b(3000, 'p');
  b.replace(0, 8, "%PDF-1.7");
  return b;
}

std::string article_page(std::string_view extra = "") {
  std::string para =
      "<p>Rivers carry water, sediment and nutrients from the mountains to the sea, and their deltas are among "
      "the most fertile places on earth, which is why so many cities grew up beside them.</p>";
  return "<html><head><meta property=\"og:title\" content=\"Rivers and Deltas\">"
         "<meta property=\"og:site_name\" content=\"Geo Weekly\"><meta name=\"author\" content=\"Ana Lima and Bo Ng\">"
         "<meta property=\"article:published_time\" content=\"2023-05-01T10:00:00Z\"></head><body>"
         "<nav><a href=\"/\">Home</a><a href=\"/news\">News</a></nav><article><h1>Rivers and Deltas</h1>" +
         para + "<img src=\"/img/a.png\" alt=\"map\"><img src=\"/img/a.png\"><img src=\"/img/missing.png\">" +
         "<img src=\"/img/not-image\"><img src=\"/img/b\">" + "<h2 id=\"deltas\">Deltas</h2>" + para + para +
         std::string(extra) + "</article><footer>Copyright Geo Weekly</footer></body></html>";
}

struct StoredPdf {
  std::string url, name;
  std::size_t size = 0;
};

class FetchStepTest : public testing::LibraryTest {
 protected:
  FetchStepDeps deps() {
    FetchStepDeps d;
    d.page_fetcher = client;
    d.doi_resolver = server.url("/doi");
    d.store_pdf = [this](const StepContext&, std::string_view url, std::string_view name, std::string bytes) {
      stored.push_back({std::string(url), std::string(name), bytes.size()});
      return core::Result<void>{};
    };
    return d;
  }

  core::Result<void> run(std::string_view id, FetchStepDeps d, rt::CancellationToken cancel = {}) {
    FetchStep step(std::move(d));
    return step.run(context(id, std::move(cancel)));
  }

  // Nothing of a page was kept: no files, no segments, no stored path.
  void expect_nothing_written(const std::string& id) {
    fs::path folder = dir() / "sources" / id;
    EXPECT_FALSE(fs::exists(folder / "page.html"));
    EXPECT_FALSE(fs::exists(folder / "page.html.part"));
    EXPECT_FALSE(fs::exists(folder / "assets.part"));
    EXPECT_TRUE(segments(id).empty());
    EXPECT_FALSE(source(id).file_path.has_value());
  }

  fake::Server server;
  FetchClientHandle client = build_fetch_client();
  std::vector<StoredPdf> stored;
};

TEST_F(FetchStepTest, SavesTheArticleItsImagesAndSegments) {
  server.route("GET", "/story", fake::Reply::ok(article_page(), "text/html; charset=utf-8"));
  server.route("GET", "/img/a.png", fake::Reply::ok(kPng, "image/png"));
  server.route("GET", "/img/not-image", fake::Reply::ok("<html>no</html>", "text/html"));
  server.route("GET", "/img/b", fake::Reply::ok(kJpeg, "application/octet-stream"));
  std::string id = add_link(server.url("/story#top"));
  auto r = run(id, deps());
  ASSERT_TRUE(r) << r.error().display();

  fs::path folder = dir() / "sources" / id;
  auto html = base::read_file(folder / "page.html");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("src=\"assets/1.png\""), std::string::npos);
  EXPECT_NE(html->find("src=\"assets/2.jpg\""), std::string::npos);
  EXPECT_EQ(html->find("127.0.0.1"), std::string::npos);  // no remote address left in the saved page
  EXPECT_EQ(html->find("<nav"), std::string::npos);
  EXPECT_EQ(base::read_file(folder / "assets" / "1.png").value_or(""), kPng);
  EXPECT_EQ(base::read_file(folder / "assets" / "2.jpg").value_or(""), kJpeg);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "assets"), fs::directory_iterator{}), 2);
  EXPECT_EQ(server.count("/img/a.png"), 1u);

  auto meta = JsonValue::parse(base::read_file(folder / "page.json").value_or("null"));
  EXPECT_EQ(Json::parse(base::read_file(folder / "page.json").value_or("{}")).begin().key(), "html");
  EXPECT_EQ(meta["html"], "");
  EXPECT_EQ(meta["title"], "Rivers and Deltas");
  EXPECT_EQ(meta["site_name"], "Geo Weekly");
  EXPECT_EQ(meta["byline"], "Ana Lima and Bo Ng");
  EXPECT_EQ(meta["published"], "2023-05-01T10:00:00Z");
  EXPECT_EQ(meta["url"], server.url("/story"));

  auto segs = segments(id);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].heading, "Rivers and Deltas");
  EXPECT_EQ(segs[1].heading, "Deltas");
  EXPECT_EQ(segs[1].anchor, "deltas");
  EXPECT_NE(html->find("id=\"deltas\""), std::string::npos);

  auto s = source(id);
  EXPECT_EQ(s.file_path, "sources/" + id + "/page.html");
  EXPECT_EQ(s.title, "Rivers and Deltas");
  EXPECT_EQ(s.site_name, "Geo Weekly");
  EXPECT_EQ(s.year, 2023);
  EXPECT_EQ(s.text_status, "ok");
  EXPECT_EQ(s.authors_json, R"([{"given":"Ana","family":"Lima"},{"given":"Bo","family":"Ng"}])");
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_TRUE(stored.empty());
}

TEST_F(FetchStepTest, PagesInOtherCharacterSets) {
  std::string page =
      "<html><head><meta charset=\"windows-1252\"></head><body><article><p>Caf\xE9 society, "
      "na\xEFve art, and the \x80 sign were topics of long evenings in the old quarter.</p>"
      "</article></body></html>";
  server.route("GET", "/latin", fake::Reply::ok(page, "text/html"));
  std::string id = add_link(server.url("/latin"));
  ASSERT_TRUE(run(id, deps()));
  auto segs = segments(id);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_NE(segs[0].text.find("Caf\xC3\xA9 society, na\xC3\xAFve art, and the \xE2\x82\xAC sign"),
            std::string::npos);
}

TEST_F(FetchStepTest, LinksThatAnswerWithAPdfStoreIt) {
  server.route("GET", "/paper.pdf", fake::Reply::ok(pdf_bytes(), "application/pdf"));
  server.route("GET", "/go", fake::Reply::redirect("/paper.pdf"));
  server.route("GET", "/landing",
               fake::Reply::ok("<html><head><meta name=\"citation_pdf_url\" content=\"/paper.pdf\">"
                               "</head><body>abstract</body></html>",
                               "text/html"));
  std::string web = add_link(server.url("/go"));
  ASSERT_TRUE(run(web, deps()));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "paper.pdf");
  EXPECT_EQ(stored[0].size, 3000u);
  EXPECT_EQ(stored[0].url, server.url("/go"));

  // A link taken for a PDF that lands on a page announcing its PDF.
  std::string pdf = add_link(server.url("/landing"), "pdf");
  ASSERT_TRUE(run(pdf, deps()));
  ASSERT_EQ(stored.size(), 2u);

  // An arXiv link reaches the PDF address the classifier gives.
  std::string arxiv = add_link("https://arxiv.example/abs/2101.01234", "pdf");
  auto d = deps();
  d.classify = [this](std::string_view) {
    return std::optional<LinkFetch>(LinkFetch{LinkFetch::Arxiv{"2101.01234", server.url("/paper.pdf")}});
  };
  ASSERT_TRUE(run(arxiv, d));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].url, "https://arxiv.example/abs/2101.01234");

  // A file source added from disk has no link: nothing is fetched.
  std::string file = add_link("", "pdf");
  exec("UPDATE sources SET url = NULL WHERE id = '" + file + "'");
  ASSERT_TRUE(run(file, deps()));
  EXPECT_EQ(stored.size(), 3u);
}

TEST_F(FetchStepTest, GoogleDocumentsComeThroughTheirExportAddress) {
  server.route("GET", "/document/d/abc/export", fake::Reply::ok(pdf_bytes(), "application/pdf"));
  server.route("GET", "/document/d/private/export", fake::Reply::ok("<html>Sign in</html>", "text/html"));
  auto d = deps();
  d.classify = [this](std::string_view url) {
    std::string id = url.find("private") != std::string_view::npos ? "private" : "abc";
    return std::optional<LinkFetch>(LinkFetch{
        LinkFetch::Google{id, server.url("/document/d/" + id + "/export"), LinkFetch::GoogleFile::Doc}});
  };
  std::string shared = add_link("https://docs.example/document/d/abc/edit", "gdoc");
  ASSERT_TRUE(run(shared, d));
  ASSERT_EQ(stored.size(), 1u);
  std::string closed = add_link("https://docs.example/document/d/private/edit", "gdoc");
  auto r = run(closed, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kGoogleNotShared);
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(FetchStepTest, DoiLinksReachTheirPdf) {
  server.route("GET", "/doi/10.1/withpdf", fake::Reply::redirect("/pub/1"));
  server.route("GET", "/pub/1",
               fake::Reply::ok("<html><head><meta name=\"citation_pdf_url\" content=\"/pub/1.pdf\">"
                               "</head><body></body></html>",
                               "text/html"));
  server.route("GET", "/pub/1.pdf", fake::Reply::ok(pdf_bytes(), "application/pdf"));
  server.route("GET", "/doi/10.1/nopdf", fake::Reply::ok(article_page(), "text/html"));
  server.route("GET", "/doi/10.1/blocked", fake::Reply::with_status(403, "no"));
  auto classify_doi = [](std::string doi) {
    return [doi](std::string_view) { return std::optional<LinkFetch>(LinkFetch{LinkFetch::Doi{doi}}); };
  };
  auto d = deps();
  d.classify = classify_doi("10.1/withpdf");
  std::string a = add_link("https://doi.example/10.1/withpdf", "web");
  ASSERT_TRUE(run(a, d));
  ASSERT_EQ(stored.size(), 1u);

  // No PDF on the landing page: the paper finder is asked with the DOI.
  d.classify = classify_doi("10.1/blocked");
  std::vector<std::string> asked;
  d.find_paper_pdf = [&](const PaperPdfContext& ctx, const PaperPdfRequest& req, const StopCheck&) {
    asked.push_back(req.doi.value_or(""));
    EXPECT_EQ(ctx.page_fetcher, client.get());
    PaperPdfOutcome out;
    out.found = PaperPdf{pdf_bytes(), "found.pdf", PdfVia::Unpaywall};
    return out;
  };
  std::string b = add_link("https://doi.example/10.1/blocked", "pdf");
  ASSERT_TRUE(run(b, d));
  EXPECT_EQ(asked, std::vector<std::string>{"10.1/blocked"});
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].name, "found.pdf");

  // Nothing anywhere: a web source keeps the landing page, a PDF source fails with a sentence.
  d.find_paper_pdf = [](const PaperPdfContext&, const PaperPdfRequest&, const StopCheck&) {
    return PaperPdfOutcome{};
  };
  d.classify = classify_doi("10.1/nopdf");
  std::string c = add_link("https://doi.example/10.1/nopdf", "web");
  ASSERT_TRUE(run(c, d));
  EXPECT_TRUE(fs::exists(dir() / "sources" / c / "page.html"));
  std::string e = add_link("https://doi.example/10.1/nopdf?", "pdf");
  auto failed = run(e, d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::CoreErrorKind::Unreadable);
  EXPECT_EQ(failed.error().text, kNoPaperPdf);
}

TEST_F(FetchStepTest, PagesThatCannotBeReadEndWithASentenceAndWriteNothing) {
  const std::string login =
      "<html><body><form><input name=user><input type=\"password\" name=pw>"
      "<button>Sign in</button></form><p>Welcome back! Please sign in to continue.</p>"
      "</body></html>";
  server.route("GET", "/challenge", fake::Reply::ok("<title>Just a moment...</title>", "text/html"));
  server.route("GET", "/login", fake::Reply::ok(login, "text/html"));
  server.route("GET", "/empty",
               fake::Reply::ok("<html><body><nav><a href=/>x</a></nav></body></html>", "text/html"));
  server.route("GET", "/huge", fake::Reply::ok(std::string(kPageBodyLimit + 1, ' '), "text/html"));
  server.route("GET", "/image", fake::Reply::ok(kPng, "image/png"));
  server.route("GET", "/gone", fake::Reply::with_status(404));
  server.route("GET", "/busy", fake::Reply::with_status(503));
  server.route("GET", "/notpdf.pdf", fake::Reply::ok("<html>x</html>", "application/pdf"));
  struct Case {
    std::string path;
    core::CoreErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"/challenge", core::CoreErrorKind::Unreadable, std::string(kBotCheck)},
      {"/login", core::CoreErrorKind::Unreadable, std::string(kLoginWall)},
      {"/empty", core::CoreErrorKind::Unreadable, std::string(kEmptyPage)},
      {"/huge", core::CoreErrorKind::Unreadable, std::string(kPageTooLarge)},
      {"/image", core::CoreErrorKind::Unreadable,
       "This link leads to a file of type image/png, not a web page or a PDF that Quilo can read."},
      {"/gone", core::CoreErrorKind::Unreadable,
       "The site answered with an error (HTTP 404). Try again later."},
      {"/busy", core::CoreErrorKind::Invalid, "The site answered with an error (HTTP 503). Try again later."},
      {"/notpdf.pdf", core::CoreErrorKind::Unreadable, std::string(kNotAPdf)},
  };
  for (const auto& c : cases) {
    std::string id = add_link(server.url(c.path));
    auto r = run(id, deps());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().text, c.message) << c.path;
    expect_nothing_written(id);
  }
  fake::ClosedPort closed;
  std::string id = add_link(closed.url("/x"));
  auto r = run(id, deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Invalid);
  EXPECT_EQ(r.error().text, "Quilo couldn't reach 127.0.0.1. Check your connection and try again.");
}

class FakeBrowser : public WebViewFetcher {
 public:
  std::string html;
  std::string pdf;
  mutable int pages = 0;
  std::expected<Page, std::string> fetch_page(std::string_view url, const StopCheck&) const override {
    ++pages;
    return Page{html, std::string(url)};
  }
  std::expected<std::string, std::string> fetch_pdf(std::string_view, const StopCheck&) const override {
    if (pdf.empty()) return std::unexpected("no");
    return pdf;
  }
  std::expected<std::string, std::string> fetch_pdf_via_library(std::string_view,
                                                                const StopCheck&) const override {
    return std::unexpected("no");
  }
};

TEST_F(FetchStepTest, ChallengedPagesGoThroughTheBrowserWhenOneIsLent) {
  server.route("GET", "/challenge", fake::Reply::ok("<div class=\"cf-chl-widget\"></div>", "text/html"));
  server.route("GET", "/forbidden", fake::Reply::with_status(403));
  auto browser = std::make_shared<FakeBrowser>();
  browser->html = article_page();
  auto d = deps();
  d.web_view = browser;
  for (const char* path : {"/challenge", "/forbidden"}) {
    std::string id = add_link(server.url(path));
    auto r = run(id, d);
    ASSERT_TRUE(r) << path << ": " << r.error().display();
    EXPECT_EQ(source(id).title, "Rivers and Deltas");
  }
  EXPECT_EQ(browser->pages, 2);
  // A PDF link the site refuses comes through the browser's download.
  browser->pdf = pdf_bytes();
  std::string pdf = add_link(server.url("/forbidden?pdf"), "pdf");
  ASSERT_TRUE(run(pdf, d));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "paper.pdf");
  browser->html = "<title>Just a moment...</title>";
  std::string id = add_link(server.url("/challenge?again"));
  auto r = run(id, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kBotCheck);
  expect_nothing_written(id);
}

TEST_F(FetchStepTest, CancelledJobsWriteNothing) {
  server.route("GET", "/story", fake::Reply::ok(article_page(), "text/html"));
  std::string id = add_link(server.url("/story"));
  rt::CancellationToken cancel;
  cancel.cancel();
  EXPECT_TRUE(run(id, deps(), cancel));
  expect_nothing_written(id);
}

TEST_F(FetchStepTest, HandEditedDetailsAreKept) {
  server.route("GET", "/story", fake::Reply::ok(article_page(), "text/html"));
  std::string id = add_link(server.url("/story"), "web", "My own title");
  exec("UPDATE sources SET metadata_status = 'manual' WHERE id = '" + id + "'");
  ASSERT_TRUE(run(id, deps()));
  EXPECT_EQ(source(id).title, "My own title");
  EXPECT_EQ(source(id).authors_json.find("Lima"), std::string::npos);
  EXPECT_FALSE(segments(id).empty());
}

}  // namespace
}  // namespace quilo::ingest::web
