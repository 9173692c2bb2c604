#include "quilo/ingest/web/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::web {
namespace {

namespace fake = net::fake;

std::string pdf_bytes(std::size_t size, std::size_t marker_at = 0) {
  std::string body(size, 'x');
  body.replace(marker_at, 8, "%PDF-1.7");
  return body;
}

TEST(FetchLink, SortsRepliesIntoPdfPageAndFailure) {
  fake::Server server;
  server.route("GET", "/paper", fake::Reply::ok(pdf_bytes(4000), "application/pdf"));
  server.route("GET", "/files/report.pdf", fake::Reply::ok(pdf_bytes(3000)).no_content_type());
  server.route("GET", "/dl/a%20b.pdf", fake::Reply::ok(pdf_bytes(3000), "application/octet-stream"));
  server.route("GET", "/named",
               fake::Reply::ok(pdf_bytes(3000), "application/pdf")
                   .header("Content-Disposition",
                           "attachment; filename=\"x.pdf\"; "
                           "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"));
  server.route("GET", "/page", fake::Reply::ok("<html><title>t</title></html>", "text/html"));
  server.route("GET", "/gone", fake::Reply::with_status(404, "no"));
  server.route("GET", "/fake.pdf", fake::Reply::ok("<html>not a pdf</html>", "application/pdf"));
  server.route("GET", "/moved", fake::Reply::redirect("/paper"));
  auto client = build_fetch_client();

  auto paper = fetch_link(*client, server.url("/paper"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPdf>(paper));
  EXPECT_EQ(std::get<LinkPdf>(paper).bytes.size(), 4000u);
  EXPECT_EQ(std::get<LinkPdf>(paper).file_name, "paper");

  auto by_path = fetch_link(*client, server.url("/files/report.pdf"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPdf>(by_path));
  EXPECT_EQ(std::get<LinkPdf>(by_path).file_name, "report.pdf");

  auto escaped = fetch_link(*client, server.url("/dl/a%20b.pdf"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPdf>(escaped));
  EXPECT_EQ(std::get<LinkPdf>(escaped).file_name, "a b.pdf");

  auto named = fetch_link(*client, server.url("/named"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPdf>(named));
  EXPECT_EQ(std::get<LinkPdf>(named).file_name, "r\xC3\xA9sum\xC3\xA9.pdf");

  auto redirected = fetch_link(*client, server.url("/moved"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPdf>(redirected));
  EXPECT_EQ(std::get<LinkPdf>(redirected).final_url, server.url("/paper"));

  auto page = fetch_link(*client, server.url("/page"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPage>(page));
  EXPECT_EQ(std::get<LinkPage>(page).reply.content_type, "text/html");

  auto gone = fetch_link(*client, server.url("/gone"), {});
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(gone));
  EXPECT_EQ(std::get<LinkFailure>(gone).message,
            "The site answered with an error (HTTP 404). Try again later.");

  auto not_pdf = fetch_link(*client, server.url("/fake.pdf"), {});
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(not_pdf));
  EXPECT_EQ(std::get<LinkFailure>(not_pdf).reason, LinkFailure::Reason::NotPdf);
}

TEST(FetchLink, CutsBodiesAtTheirTypesLimit) {
  fake::Server server;
  std::string big(kPdfBodyLimit + 10, 'x');
  big.replace(0, 5, "%PDF-");
  server.route("GET", "/big", fake::Reply::ok(big, "application/pdf"));
  server.route("GET", "/bigpage", fake::Reply::ok(std::string(kPageBodyLimit + 10, 'a'), "text/html"));
  auto client = build_fetch_client();

  auto pdf = fetch_link(*client, server.url("/big"), {});
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(pdf));
  EXPECT_EQ(std::get<LinkFailure>(pdf).message, kPdfTooLarge);

  auto page = fetch_link(*client, server.url("/bigpage"), {});
  ASSERT_TRUE(std::holds_alternative<LinkPage>(page));
  EXPECT_TRUE(std::get<LinkPage>(page).reply.cut);
  EXPECT_EQ(std::get<LinkPage>(page).reply.body.size(), kPageBodyLimit);
}

TEST(FetchLink, TransportFailureAndStopAreSentences) {
  fake::ClosedPort closed;
  auto client = build_fetch_client();
  auto refused = fetch_link(*client, closed.url("/x"), {});
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(refused));
  EXPECT_EQ(std::get<LinkFailure>(refused).reason, LinkFailure::Reason::Transport);
  EXPECT_EQ(std::get<LinkFailure>(refused).message,
            "Quilo couldn't reach 127.0.0.1. Check your connection and try again.");

  fake::Server server;
  server.route("GET", "/slow",
               fake::Reply::ok(std::string(1000, 'a'), "text/html").stall_after(10, std::chrono::seconds(5)));
  auto stopped = fetch_link(*client, server.url("/slow"), [] { return true; });
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(stopped));
  EXPECT_EQ(std::get<LinkFailure>(stopped).reason, LinkFailure::Reason::Cancelled);
}

TEST(BotChallenge, RecognisesChallengeMarksWithinTheFirst64KiB) {
  struct Case {
    std::string body;
    bool challenge;
  };
  const Case cases[] = {
      {"<title>Just a moment...</title>", true},
      {"<TITLE>Attention Required! | Cloudflare</TITLE>", true},
      {"<div id=\"cf-chl-widget\">", true},
      {"<h1>Access Denied</h1>", true},
      {"Please VERIFY YOU ARE HUMAN", true},
      {"<p>An ordinary article about robots.</p>", false},
      {std::string(65'536, ' ') + "just a moment...", false},
      {std::string(65'520, ' ') + "px-captcha", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bot_challenge(c.body), c.challenge) << c.body.substr(0, 60);
}

TEST(DecodeHtml, FollowsMarkThenHeaderThenDeclaration) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    std::string text;
  };
  const Case cases[] = {
      // windows-1252 by header; latin1 reads as windows-1252 (0x80 is the euro sign).
      {"caf\xE9 \x80", "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      // a meta declaration near the start
      {"<meta charset=\"windows-1251\"><p>\xCF\xF0\xE8", std::nullopt,
       "<meta charset=\"windows-1251\"><p>\xD0\x9F\xD1\x80\xD0\xB8"},
      {"<meta http-equiv=Content-Type content='text/html; charset=shift_jis'>\x93\xFA", "text/html",
       "<meta http-equiv=Content-Type content='text/html; charset=shift_jis'>\xE6\x97\xA5"},
      // the header wins over the page
      {"<meta charset=\"windows-1251\">\xE9", "text/html;charset=\"latin1\"",
       "<meta charset=\"windows-1251\">\xC3\xA9"},
      // a byte-order mark wins over both
      {"\xEF\xBB\xBF\xC3\xA9", "text/html; charset=latin1", "\xC3\xA9"},
      {std::string("\xFF\xFE"
                   "a\0\xE9\0",
                   6),
       std::nullopt, "a\xC3\xA9"},
      {std::string("\xFE\xFF\0a\0\xE9", 6), std::nullopt, "a\xC3\xA9"},
      // a page that calls itself UTF-16 was read as bytes to find that: UTF-8
      {"<meta charset=utf-16>\xC3\xA9", std::nullopt, "<meta charset=utf-16>\xC3\xA9"},
      // unknown labels and no label: UTF-8, malformed bytes replaced
      {"x\xFFy", "text/html; charset=klingon", "x\xEF\xBF\xBDy"},
      {"gb \xC4\xE3", "text/html; charset=gb2312", "gb \xE4\xBD\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_bytes(c.body, c.type), c.text) << c.body;
}

TEST(DecodeHtml, DeclarationBeyondTheStartIsNotRead) {
  std::string body = std::string(1100, ' ') + "<meta charset=windows-1251>\xE9";
  EXPECT_EQ(decode_html_bytes(body, std::nullopt).substr(1100), "<meta charset=windows-1251>\xEF\xBF\xBD");
}

TEST(FindPdfLinks, ReadsMetaAndLinkTagsInTwoLists) {
  const std::string html = R"(<html><head>
    <link rel="alternate" type="application/pdf" href="/alt.pdf">
    <META NAME="citation_pdf_url" CONTENT="https://pub.example/a.pdf?x=1&amp;y=2">
    <meta name='DC.identifier' content='  /id/paper.PDF'>
    <meta name='DC.identifier' content='/trailing-space.pdf '>
    <meta name="dc.identifier" content="doi:10.1/abc">
    <meta content="https://pub.example/a.pdf?x=1&y=2" name="citation_pdf_url">
    <meta name=citation_pdf_url content=javascript:alert(1)>
    <link rel="Alternate stylesheet" type="APPLICATION/PDF" href="ftp://pub.example/f.pdf">
    <link rel="canonical" type="application/pdf" href="/canon.pdf">
    <linkage name="citation_pdf_url" content="/no.pdf">
    <meta name="citation_pdf_url" content="/second.pdf"></head></html>)";
  auto links = find_pdf_links(html, "https://pub.example/article/1");
  const std::vector<std::string> expected = {"https://pub.example/a.pdf?x=1&y=2",
                                             "https://pub.example/id/paper.PDF",
                                             "https://pub.example/second.pdf", "https://pub.example/alt.pdf"};
  EXPECT_EQ(links, expected);
}

TEST(FindPdfLinks, HostileTextStaysLinear) {
  // Long runs that never close a tag or a quote.
  std::string html = "<meta " + std::string(2'000'000, 'a') + " name=\"" + std::string(2'000'000, 'b');
  EXPECT_TRUE(find_pdf_links(html, "https://x.example/").empty());
  std::string many;
  for (int i = 0; i < 200'000; ++i) many += "<meta a=\"";
  EXPECT_TRUE(find_pdf_links(many, "https://x.example/").empty());
}

TEST(ContentDisposition, FileNames) {
  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"a;b.pdf\""), "a;b.pdf");
  EXPECT_EQ(content_disposition_file_name("inline; filename=plain.pdf"), "plain.pdf");
  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"../../evil.pdf\""), "evil.pdf");
  EXPECT_EQ(content_disposition_file_name("attachment"), std::nullopt);
}

}  // namespace
}  // namespace quilo::ingest::web
