// Saved web pages and segments through the dispatcher.
#include <fstream>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/core/store/extracted.hpp"

namespace quilo::desktop::testing {
namespace {

class LinkCommandsTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
  }
  // A web source whose stored file is sources/{id}/page.html, with the saved page files.
  std::string saved_page(std::string_view html, std::optional<std::string> json) {
    auto id = add_source("Stored title", "web");
    exec("UPDATE sources SET file_path = 'sources/" + id + "/page.html' WHERE id = '" + id + "'");
    folder_ = db().dir() / "sources" / id;
    std::filesystem::create_directories(folder_ / "assets");
    write(folder_ / "page.html", html);
    if (json) write(folder_ / "page.json", *json);
    return id;
  }
  static void write(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  std::filesystem::path folder_;
};

TEST_F(LinkCommandsTest, ASavedPageComesWithItsImagesInlinedAndItsDetails) {
  auto id = saved_page(
      "<html><head><title>T</title><style>p{}</style></head><body><h1 id=a>Heading</h1>"
      "<img src=\"assets/1.png\"><img src=\"assets/2.svg\"><img src=\"assets/3.jpeg\"><img src=\"assets/4.PNG\">"
      "<img src=\"assets/x5.png\"><img src=\"assets/6.png\"><img src=\"../7.png\"><img src=\"/etc/8.png\">"
      "<img src=\"assets/../1.png\"></body></html>",
      R"({"html":"","title":"Saved title","site_name":"Example","byline":null,"published":"2025-01-02","url":"https://example.org/a","extra":1})");
  write(folder_ / "assets" / "1.png", std::string("\x89PNG\r\n", 6));
  write(folder_ / "assets" / "2.svg", "<svg/>");
  write(folder_ / "assets" / "3.jpeg", "jpeg");
  write(folder_ / "assets" / "4.PNG", "png");
  write(folder_ / "assets" / "x5.png", "png");
  // 6.png is missing: it keeps its address.
  auto page = ok("read_web_page", {{"id", id}});
  EXPECT_EQ(page["title"], "Saved title");
  EXPECT_EQ(page["site_name"], "Example");
  EXPECT_EQ(page["byline"], nullptr);
  EXPECT_EQ(page["published"], "2025-01-02");
  EXPECT_EQ(page["url"], "https://example.org/a");
  std::string html = page["html"];
  EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw0K\""), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"data:image/svg+xml;base64,PHN2Zy8+\""), std::string::npos) << html;
  for (const char* kept : {"assets/3.jpeg", "assets/4.PNG", "assets/x5.png", "assets/6.png", "../7.png",
                           "/etc/8.png", "assets/../1.png"})
    EXPECT_NE(html.find(std::string("src=\"") + kept + "\""), std::string::npos) << kept << " in " << html;
  EXPECT_EQ(html.find("<body"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos) << "head content is not part of the page";
  EXPECT_TRUE(html.starts_with("<h1")) << html;
  std::vector<std::string> keys;
  for (const auto& [k, v] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"html", "title", "site_name", "byline", "published", "url"}));
}

TEST_F(LinkCommandsTest, WithoutDetailsTheSourcesTitleIsUsed) {
  for (std::optional<std::string> json :
       {std::optional<std::string>{}, std::optional<std::string>{"{\"title\": "},
        std::optional<std::string>{"{\"title\":\"x\"} trailing"}, std::optional<std::string>{"[1]"}}) {
    auto id = saved_page("<p>text</p>", json);
    auto page = ok("read_web_page", {{"id", id}});
    EXPECT_EQ(page["title"], "Stored title") << json.value_or("none");
    EXPECT_EQ(page["url"], nullptr);
    EXPECT_EQ(page["html"], "<p>text</p>");
  }
}

TEST_F(LinkCommandsTest, ASourceWithoutASavedPageIsNotFound) {
  auto pdf = add_source("A paper", "pdf");
  EXPECT_EQ(call("read_web_page", {{"id", pdf}}).value,
            command_error("not_found", "not found: saved page for source " + pdf));
  auto no_file = add_source("Link", "web");
  exec("UPDATE sources SET file_path = NULL WHERE id = '" + no_file + "'");
  EXPECT_EQ(call("read_web_page", {{"id", no_file}}).value,
            command_error("not_found", "not found: file for source " + no_file));
  EXPECT_EQ(call("read_web_page", {{"id", "nope"}}).value,
            command_error("not_found", "not found: source nope"));
  auto bad = saved_page("<p>\xff\xfe</p>", std::nullopt);
  EXPECT_EQ(call("read_web_page", {{"id", bad}}).value,
            command_error("not_found", "not found: saved page for source " + bad));
}

TEST_F(LinkCommandsTest, SegmentsComeInReadingOrderNumberedFromZero) {
  auto id = add_source();
  EXPECT_EQ(ok("list_segments", {{"id", id}}), Json::array());
  EXPECT_EQ(ok("list_segments", {{"id", "nope"}}), Json::array());
  core::Segment page;
  page.kind = core::SegmentKind::Page;
  page.page = 1;
  page.text = "first page";
  core::Segment caption;
  caption.kind = core::SegmentKind::Caption;
  caption.start_ms = 1000;
  caption.end_ms = 2500;
  caption.heading = "Intro";
  caption.text = "spoken words";
  ASSERT_TRUE(core::replace_segments(db(), id, {page, caption}));
  exec("UPDATE source_segments SET seq = seq * 10 + 3 WHERE source_id = '" + id + "'");  // gaps
  auto segments = ok("list_segments", {{"id", id}});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (Json{{"seq", 0},
                               {"kind", "page"},
                               {"page", 1},
                               {"start_ms", nullptr},
                               {"end_ms", nullptr},
                               {"anchor", nullptr},
                               {"heading", nullptr},
                               {"text", "first page"}}));
  EXPECT_EQ(segments[1]["seq"], 1);
  EXPECT_EQ(segments[1]["kind"], "caption");
  EXPECT_EQ(segments[1]["end_ms"], 2500);
  exec("UPDATE source_segments SET kind = 'poem' WHERE source_id = '" + id + "' AND kind = 'page'");
  EXPECT_EQ(call("list_segments", {{"id", id}}).value,
            command_error("invalid", "invalid input: segment kind poem"));
}

}  // namespace
}  // namespace quilo::desktop::testing
