#include "quilo/ingest/web/paper_pdf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quilo/core/store/neighbours.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::web {
namespace {

namespace fake = net::fake;

std::string pdf_of(std::size_t size, std::size_t marker_at = 0) {
  std::string body(size, 'x');
  body.replace(marker_at, 5, "%PDF-");
  return body;
}

class FakeWebView : public WebViewFetcher {
 public:
  std::map<std::string, std::string> pdfs;
  mutable std::vector<std::string> asked;
  std::expected<Page, std::string> fetch_page(std::string_view, const StopCheck&) const override {
    return std::unexpected("no pages");
  }
  std::expected<std::string, std::string> fetch_pdf(std::string_view url, const StopCheck&) const override {
    asked.emplace_back(url);
    auto it = pdfs.find(std::string(url));
    if (it == pdfs.end()) return std::unexpected("nothing there");
    return it->second;
  }
  std::expected<std::string, std::string> fetch_pdf_via_library(std::string_view,
                                                                const StopCheck&) const override {
    return std::unexpected("no library");
  }
};

TEST(PdfBody, AcceptableBounds) {
  EXPECT_FALSE(is_acceptable_pdf_body(pdf_of(2'047)));
  EXPECT_TRUE(is_acceptable_pdf_body(pdf_of(2'048)));
  EXPECT_TRUE(is_acceptable_pdf_body(pdf_of(4'000, 1019)));
  EXPECT_FALSE(is_acceptable_pdf_body(pdf_of(4'000, 1020)));
  EXPECT_FALSE(is_acceptable_pdf_body(std::string(83'886'081, 'x').replace(0, 5, "%PDF-")));
}

TEST(TryPdfCandidates, TriesEachAddressOnceAcrossStages) {
  fake::Server server;
  server.route("GET", "/small", fake::Reply::ok(pdf_of(100), "application/pdf"));
  server.route("GET", "/html", fake::Reply::ok("<html></html>", "text/html"));
  server.route("GET", "/good.pdf", fake::Reply::ok(pdf_of(5'000), "application/pdf"));
  auto client = build_fetch_client();
  PaperPdfContext ctx;
  ctx.page_fetcher = client.get();
  std::set<std::string> tried;

  std::vector<std::string> first = {"ftp://x/a.pdf", server.url("/small"), server.url("/html"),
                                    server.url("/small")};
  EXPECT_FALSE(try_pdf_candidates(ctx, first, PdfVia::OpenAlex, {}, tried));
  EXPECT_EQ(server.count("/small"), 1u);
  EXPECT_EQ(tried.count("ftp://x/a.pdf"), 0u);

  std::vector<std::string> second = {server.url("/small"), server.url("/good.pdf")};
  auto found = try_pdf_candidates(ctx, second, PdfVia::Unpaywall, {}, tried);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->via, PdfVia::Unpaywall);
  EXPECT_EQ(found->file_name, "good.pdf");
  EXPECT_EQ(found->bytes.size(), 5'000u);
  EXPECT_EQ(server.count("/small"), 1u);
}

TEST(TryPdfCandidates, WebViewAfterDirectDownloadsAndStopFirst) {
  fake::Server server;
  server.route("GET", "/blocked", fake::Reply::with_status(403, "denied"));
  auto client = build_fetch_client();
  FakeWebView view;
  view.pdfs[server.url("/blocked")] = pdf_of(3'000);
  PaperPdfContext ctx;
  ctx.page_fetcher = client.get();
  ctx.web_view = &view;
  std::set<std::string> tried;
  std::vector<std::string> list = {server.url("/blocked")};
  auto found = try_pdf_candidates(ctx, list, PdfVia::Publisher, {}, tried);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file_name, "paper.pdf");
  EXPECT_EQ(server.count("/blocked"), 1u);

  std::set<std::string> fresh;
  view.asked.clear();
  EXPECT_FALSE(try_pdf_candidates(
      ctx, list, PdfVia::Publisher, [] { return true; }, fresh));
  EXPECT_EQ(server.count("/blocked"), 1u);
  EXPECT_TRUE(view.asked.empty());
}

TEST(Words, SurnameKeyAndSplitWords) {
  EXPECT_EQ(surname_key("  Jean-Luc  van der O'Brien-Smith "), "obriensmith");
  EXPECT_EQ(surname_key("M\xC3\x9C"
                        "LLER"),
            "m\xC3\xBCller");
  EXPECT_EQ(surname_key(" ... "), "");
  EXPECT_EQ(surname_key(""), "");
  std::vector<std::string_view> expected = {"Deep", "learning", "2", "0", "\xCE\xB1\xCE\xB2", "\xE2\x85\xA0"};
  EXPECT_EQ(split_words("Deep-learning: 2.0 (\xCE\xB1\xCE\xB2) \xE2\x85\xA0!"), expected);
  EXPECT_TRUE(split_words(" -- !? ").empty());
}

TEST(ArxivAtom, IdsOnTheHostWithoutVersion) {
  struct Case {
    std::string entry;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"<id>http://arxiv.example/abs/2101.01234v2</id>", "2101.01234"},
      {"<id>\n  https://arxiv.example/abs/hep-th/9901001 \n</id>", "hep-th/9901001"},
      {"<id>https://arxiv.example/abs/2101.01234v</id>", "2101.01234v"},
      {"<id>https://arxiv.example/abs/2101.01234v2v3</id>", "2101.01234v2"},
      {"<id>https://other.example/abs/2101.01234</id>", std::nullopt},
      {"<id>https://arxiv.example/pdf/2101.01234</id>", std::nullopt},
      {"<id>https://arxiv.example/abs/21 01</id>", std::nullopt},
      {"<id>ftp://arxiv.example/abs/1</id><id>https://arxiv.example/abs/2</id>", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(arxiv_entry_id(c.entry, "arxiv.example"), c.id) << c.entry;
}

TEST(ArxivAtom, EntriesInOrderSkippingRejected) {
  std::string reply =
      "<feed><entry><id>https://arxiv.example/abs/1111.1111v1</id><title>One</title></entry>"
      "<entry><title>no id</title></entry>"
      "<entry><id>https://arxiv.example/abs/2222.2222</id><title>Error</title></entry>"
      "<entry><id>https://arxiv.example/abs/3333.3333</id><title>Three</title></entry>"
      "<entry><id>https://arxiv.example/abs/4444.4444</id>";
  std::vector<std::string> seen;
  auto parser = [&](std::string_view body, std::string_view id) -> std::optional<ArxivEntry> {
    seen.emplace_back(id);
    if (body.find("Error") != std::string_view::npos) return std::nullopt;
    return ArxivEntry{std::string(id), "t", std::nullopt, {}, std::nullopt};
  };
  auto entries = parse_arxiv_atom_id(reply, "arxiv.example", parser);
  std::vector<std::string> ids;
  while (auto e = entries.next()) ids.push_back(e->arxiv_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1111.1111", "3333.3333"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"1111.1111", "2222.2222", "3333.3333"}));
}

TEST(TitleMatches, TitleAndYearWithinOne) {
  const std::string title = "A Study of Rivers and Their Many Deltas";
  std::vector<ArxivEntry> entries = {
      {"1", "A study of rivers and their many deltas.", 2019, {}, "10.1/a"},
      {"2", "A Study of Rivers and Their Many Deltas", 2017, {}, std::nullopt},
      {"3", "Something else entirely, at some length", 2020, {}, std::nullopt},
      {"4", "A Study of Rivers and Their Many Deltas", std::nullopt, {}, "10.1/d"},
      {"5", "A Study of Rivers and Their Many Deltas", 2021, {}, std::nullopt},
  };
  auto matches = next_title_match(entries, core::normalize_title(title), 2020);
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> dois;
  while (auto m = matches.next()) {
    ids.push_back(m->entry->arxiv_id);
    dois.push_back(m->doi);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4", "5"}));
  EXPECT_EQ(dois[0], "10.1/a");
  auto any_year = next_title_match(entries, core::normalize_title(title), std::nullopt);
  int count = 0;
  while (any_year.next()) ++count;
  EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace quilo::ingest::web
