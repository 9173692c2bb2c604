// The live web page over the main window, on the headless shell.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "services/web_embed.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {

TEST(WebEmbedTest, OnlyWebSitesAreEmbeddable) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/paper", true},
      {"http://localhost.example.org/", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"http://localhost:8080/", false},
      {"http://LOCALHOST./", false},
      {"https://app.localhost/", false},
      {"http://127.0.0.1/", false},
      {"http://127.5.6.7/", false},
      {"http://0.0.0.0/", false},
      {"http://[::1]/", false},
      {"file:///etc/passwd", false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      // Addresses of this computer or the user's network in other spellings or ranges.
      {"http://2130706433/", false},
      {"http://0x7f.1/", false},
      {"http://10.1.2.3/", false},
      {"http://172.16.0.1/", false},
      {"http://172.32.0.1/", true},
      {"http://192.168.1.1/", false},
      {"http://169.254.169.254/latest/", false},
      {"http://[::ffff:192.168.0.1]/", false},
      {"http://[fd00::1]/", false},
      {"http://[fe80::1]/", false},
      {"http://[2001:db8::1]/", true},
      {"http://93.184.216.34/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_embeddable_url(c.url), c.ok) << c.url;
  EXPECT_FALSE(is_embeddable_address("https", std::nullopt));
  EXPECT_FALSE(is_embeddable_address("https", ""));
  EXPECT_TRUE(is_embeddable_address("blob", std::nullopt));
}

TEST(WebEmbedTest, TheInterfacesRectangleBecomesTheWindows) {
  shell::HeadlessBackend shell;
  struct Case {
    double scale;
    double x, y, w, h;
    std::optional<double> dpr;
    shell::LogicalBounds bounds;
  } cases[] = {
      {2, 10, 20, 100, 40, 2.5, {12.5, 25, 125, 50}},
      {2, 10, 20, 100, 40, 2.01, {10, 20, 100, 40}},
      {1, 1, 1, 10, 10, 20, {5, 5, 50, 50}},
      {1, 8, 8, 8, 8, 0.1, {2, 2, 2, 2}},
      {1, 10, 10, 10, 10, 0, {10, 10, 10, 10}},
      {1, 10, 10, 10, 10, -2, {10, 10, 10, 10}},
      {1, 10, 10, 10, 10, std::nullopt, {10, 10, 10, 10}},
      {0, 10, 10, 10, 10, 2, {10, 10, 10, 10}},
      {1, -10, 5, 0, 0.5, 1, {0, 5, 1, 1}},
      {1, NAN, INFINITY, NAN, -INFINITY, 1, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    shell.set_scale_factor(c.scale);
    auto b = embed_bounds(shell, c.x, c.y, c.w, c.h, c.dpr);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, c.bounds) << "scale " << c.scale << " dpr " << c.dpr.value_or(-1) << " x " << c.x;
  }
  shell.fail("scale", "unknown");
  EXPECT_EQ(embed_bounds(shell, 1, 1, 1, 1, 2)->width, 2) << "an unknown scale factor is 1";

  shell::HeadlessBackend no_window({}, {});
  EXPECT_EQ(embed_bounds(no_window, 0, 0, 1, 1, 1).error(), "The main window is gone.");
}

class WebViewTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    embed_ = std::make_shared<WebEmbed>();
    app_->manage(embed_);
  }
  Json show(const std::string& url, double x = 10) {
    return call("web_view_show", {{"url", url}, {"x", x}, {"y", 20}, {"width", 300}, {"height", 200}});
  }
  std::shared_ptr<WebEmbed> embed_;
};

TEST_F(WebViewTest, ShowCreatesThenNavigatesOnlyToANewAddress) {
  const Json ok = Json::parse(R"({"ok":null})");
  EXPECT_EQ(call("web_view_set_bounds", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}), ok);
  for (const char* command : {"web_view_hide", "web_view_reload", "web_view_back", "web_view_close"})
    EXPECT_EQ(call(command), ok) << command;
  EXPECT_FALSE(backend_.has_webview("web-embed")) << "nothing is created before a show";

  EXPECT_EQ(show("  https://Example.org/a b  "), ok);
  auto view = backend_.webview("web-embed");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->spec.parent, "main");
  EXPECT_EQ(view->url, "https://example.org/a%20b");
  EXPECT_EQ(view->bounds, (shell::LogicalBounds{10, 20, 300, 200}));
  EXPECT_EQ(*lock_anyway(embed_->shown), "https://example.org/a%20b");

  // The same address again: no navigation, the interface hears "finished" at once.
  ASSERT_TRUE(backend_.webview_hide("web-embed"));
  EXPECT_EQ(show("https://example.org/a%20b", 50), ok);
  view = backend_.webview("web-embed");
  EXPECT_TRUE(view->navigations.empty());
  EXPECT_TRUE(view->visible);
  EXPECT_EQ(view->bounds.x, 50);
  EXPECT_EQ(events("web-embed-load"),
            (std::vector<Json>{Json{{"event", "finished"}, {"url", "https://example.org/a%20b"}}}));

  clear_lines();
  EXPECT_EQ(show("https://example.org/other"), ok);
  EXPECT_EQ(backend_.webview("web-embed")->navigations,
            (std::vector<std::string>{"https://example.org/other"}));
  EXPECT_TRUE(events("web-embed-load").empty()) << "the page's own loading reports it";

  // A failed navigation keeps the stored address, so the next show tries again.
  backend_.fail("navigate", "the view is busy");
  EXPECT_EQ(show("https://example.org/third"),
            Json::parse(R"({"err":{"kind":"web_view","message":"the view is busy"}})"));
  EXPECT_EQ(*lock_anyway(embed_->shown), "https://example.org/other");
  backend_.fail("navigate", std::nullopt);

  EXPECT_EQ(call("web_view_close"), ok);
  EXPECT_FALSE(backend_.has_webview("web-embed"));
  EXPECT_FALSE(lock_anyway(embed_->shown)->has_value());
  EXPECT_EQ(show("https://example.org/other"), ok);
  EXPECT_TRUE(backend_.webview("web-embed")->navigations.empty()) << "a new view loads the page itself";
}

TEST_F(WebViewTest, AddressesThatCannotBeShownAreRefusedBeforeAnythingHappens) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"example.org", "That isn't a web address."},
      {"", "That isn't a web address."},
      {"file:///home/user/paper.pdf", "That address can't be shown here."},
      {"http://localhost:3000/", "That address can't be shown here."},
      {"http://127.0.0.1/", "That address can't be shown here."},
      {"http://x.localhost/", "That address can't be shown here."},
      {"http://192.168.0.10/admin", "That address can't be shown here."},
      {"data:text/html,<b>x</b>", "That address can't be shown here."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(c.url), (Json{{"err", {{"kind", "web_view"}, {"message", c.message}}}})) << c.url;
  EXPECT_FALSE(backend_.has_webview("web-embed"));
}

TEST_F(WebViewTest, ThePagesHandlersReportLoadsAndKeepItOnTheWeb) {
  ASSERT_EQ(show("https://example.org/"), Json::parse(R"({"ok":null})"));
  auto spec = backend_.webview("web-embed")->spec;
  spec.on_page_load("started", "https://example.org/next");
  spec.on_title("A paper");
  EXPECT_EQ(events("web-embed-load"),
            (std::vector<Json>{Json{{"event", "started"}, {"url", "https://example.org/next"}}}));
  EXPECT_EQ(events("web-embed-title"), (std::vector<Json>{Json{{"title", "A paper"}}}));

  EXPECT_TRUE(spec.allow_navigation("https://example.org/b"));
  EXPECT_FALSE(spec.allow_navigation("http://localhost/"));
  EXPECT_FALSE(spec.allow_navigation("file:///etc/passwd"));

  spec.on_new_window("https://other.example/x");
  spec.on_new_window("mailto:someone@example.org");
  spec.on_new_window("file:///etc/passwd");
  EXPECT_EQ(backend_.opened(), (std::vector<std::string>{"https://other.example/x"}));

  EXPECT_EQ(call("web_view_back"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("web_view_reload"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("web_view_hide"), Json::parse(R"({"ok":null})"));
  auto view = backend_.webview("web-embed");
  EXPECT_EQ(view->scripts, (std::vector<std::string>{"history.back()"}));
  EXPECT_EQ(view->reloads, 1);
  EXPECT_FALSE(view->visible);
  backend_.fail("reload", "gone");
  EXPECT_EQ(call("web_view_reload"), Json::parse(R"({"err":{"kind":"web_view","message":"gone"}})"));
}

}  // namespace
}  // namespace quilo::desktop
