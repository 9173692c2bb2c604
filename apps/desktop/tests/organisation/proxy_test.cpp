// The library proxy link: its check, saving and clearing, and a try through a hidden web view
// against a local proxy that asks for a sign-in before it hands out the article.
#include <atomic>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/base/text.hpp"
#include "quilo/net/client.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::desktop::testing {
namespace {

const std::string kCheckMessage =
    "invalid input: That doesn't look like a library proxy link. It starts with https:// and ends with url= "
    "(for example https://proxy.library.example.edu/login?url=).";

// A hidden web view without a window: the proxy's https address is sent to the local server,
// and bytes are delivered only when they are a PDF, as the web view delivers them.
struct LocalWebView : org::WebViewPdf {
  std::string base;  // the local server's address
  std::vector<std::string> asked;
  std::expected<std::vector<std::uint8_t>, std::string> fetch_pdf(std::string_view url) override {
    asked.emplace_back(url);
    std::string_view rest = url;
    rest.remove_prefix(rest.find("://") + 3);
    rest.remove_prefix(rest.find('/'));
    auto request = net::Request::get(base + std::string(rest));
    request.headers.set("Accept", "application/pdf,*/*;q=0.8");
    auto reply = net::Client(net::ClientSettings{}).send(request);
    if (!reply) return std::unexpected(reply.error().display());
    if (!reply->body.starts_with("%PDF-")) return std::unexpected("the page is no PDF");
    return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
  }
};

class ProxyCommandsTest : public OrganisationTest {};

TEST_F(ProxyCommandsTest, ALinkIsCheckedTrimmedSavedAndCleared) {
  sign_in();
  EXPECT_EQ(ok("library_proxy"), nullptr);
  struct Case {
    std::string prefix;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"  https://login.proxy.uni.example/login?url=  ", true},
      {"HTTPS://login.proxy.uni.example/login?url=", true},
      {"https://login.proxy.uni.example/login?qurl=", true},
      {"https://login.proxy.uni.example/login?URL=", true},
      {"http://login.proxy.uni.example/login?url=", false},
      {"https://login.proxy.uni.example/login?url=x", false},
      {"https://reader@login.proxy.uni.example/login?url=", false},
      {"https://:secret@login.proxy.uni.example/login?url=", false},
      {"login.proxy.uni.example/login?url=", false},
      {"https://?url=", false},
      {"mailto:someone@example.org?url=", false},
  };
  std::string saved = "https://login.proxy.uni.example/login?url=";
  ok("set_library_proxy", {{"prefix", saved}});
  for (const auto& c : cases) {
    auto r = call("set_library_proxy", {{"prefix", c.prefix}});
    if (c.passes) {
      ASSERT_TRUE(r.ok) << c.prefix << r.value.dump();
      saved = std::string(text::trim_white_space(c.prefix));
      EXPECT_EQ(r.value, saved);
    } else {
      EXPECT_EQ(r.value, command_error("invalid", kCheckMessage)) << c.prefix;
    }
    EXPECT_EQ(ok("library_proxy"), saved) << "a refused link leaves the saved one";
  }
  EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'library_proxy'"),
            Json(saved).dump());
  for (Json cleared : {Json(nullptr), Json(""), Json("  \t")}) {
    ok("set_library_proxy", {{"prefix", saved}});
    EXPECT_EQ(ok("set_library_proxy", {{"prefix", cleared}}), nullptr);
    EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'library_proxy'"), "null");
    EXPECT_EQ(ok("library_proxy"), nullptr);
  }
  ok("set_library_proxy", Json::object());
  EXPECT_EQ(ok("library_proxy"), nullptr);

  // A stored value that no longer reads as a link answers null and stays.
  for (std::string stored :
       {"42", "\"http://old.example/login?url=\"", "not json", "\"https://a.example/?url=\" x"}) {
    exec("UPDATE settings SET value_json = '" + stored + "' WHERE key = 'library_proxy'");
    EXPECT_EQ(ok("library_proxy"), nullptr) << stored;
    EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'library_proxy'"), stored);
  }
}

TEST_F(ProxyCommandsTest, WithoutAProfileSavingFailsOnTheProfileFirst) {
  EXPECT_EQ(call("set_library_proxy", {{"prefix", "nonsense"}}).value,
            command_error("not_found", "not found: signed-in profile"));
  EXPECT_EQ(call("library_proxy").value, command_error("not_found", "not found: signed-in profile"));
}

TEST_F(ProxyCommandsTest, TheTryLeadsToTheArticleOnlyOnceSignedIn) {
  net::fake::Server proxy;
  std::atomic<bool> signed_in = false;
  std::atomic<std::size_t> pdf_size = 4096;
  proxy.route("GET", "/login", [&](const net::fake::Recorded&) {
    if (!signed_in)
      return net::fake::Reply::ok("<html><form>Sign in with your university account</form></html>",
                                  "text/html");
    std::string pdf = "%PDF-1.7\n" + std::string(pdf_size - 9, 'x');
    return net::fake::Reply::ok(pdf, "application/pdf");
  });
  auto view = std::make_shared<LocalWebView>();
  view->base = proxy.url("/");
  view->base.pop_back();  // without its "/"
  services_->web_view = view;
  const Json args{{"prefix", " https://proxy.uni.example/login?url= "}};
  // No profile is needed to try a link.
  EXPECT_EQ(ok("library_proxy_test", args), false) << "a sign-in page is no article";
  signed_in = true;
  EXPECT_EQ(ok("library_proxy_test", args), true);
  pdf_size = 2047;
  EXPECT_EQ(ok("library_proxy_test", args), false) << "too small to be the article";
  pdf_size = 2048;
  EXPECT_EQ(ok("library_proxy_test", args), true);
  ASSERT_FALSE(view->asked.empty());
  EXPECT_EQ(view->asked.back(),
            "https://proxy.uni.example/login?url=https%3A%2F%2Fdoi.org%2F10.1038%2Fnature14539");
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().back().query, "url=https%3A%2F%2Fdoi.org%2F10.1038%2Fnature14539");
  EXPECT_EQ(proxy.requests().back().header("Accept"), "application/pdf,*/*;q=0.8");

  auto asked = view->asked.size();
  EXPECT_EQ(call("library_proxy_test", {{"prefix", "http://proxy.uni.example/login?url="}}).value,
            command_error("invalid", kCheckMessage));
  EXPECT_EQ(view->asked.size(), asked) << "a refused link is not tried";
}

}  // namespace
}  // namespace quilo::desktop::testing
