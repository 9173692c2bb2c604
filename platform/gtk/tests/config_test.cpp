// The built-in configuration: window options, plug-in settings, the security policy and
// its completion, and the command access table.
#include <gtest/gtest.h>

#include <chrono>

#include "quilo/gtk/access.hpp"
#include "quilo/gtk/config.hpp"
#include "quilo/gtk/security.hpp"

namespace quilo::gtk {
namespace {

TEST(Configuration, MainWindowOpensHiddenCentredAndBounded) {
  WindowOptions w = main_window_options();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quilo");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1040);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.decorations);
}

TEST(Configuration, PluginSettingsNameOnlyTheDeepLinkScheme) {
  EXPECT_EQ(plugin_settings(), Json::parse(R"({"deep-link":{"desktop":{"schemes":["quilolink"]}}})"));
}

TEST(SecurityPolicy, ReleaseAndDevelopmentPolicies) {
  const auto& s = interface_security();
  ASSERT_TRUE(s.policy);
  EXPECT_EQ(
      *s.policy,
      "default-src 'self'; img-src 'self' asset: data: blob:; "
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
      "font-src 'self' https://fonts.gstatic.com; connect-src 'self' ipc: http://ipc.localhost blob: pgraster:; "
      "worker-src 'self' blob:; script-src 'self' 'wasm-unsafe-eval'; frame-src https:");
  ASSERT_TRUE(s.development_policy);
  auto release = split_policy(*s.policy);
  auto dev = split_policy(*s.development_policy);
  ASSERT_EQ(release.size(), dev.size());
  for (std::size_t i = 0; i < dev.size(); ++i) {
    auto expected = release[i];
    if (expected.name == "frame-src")
      expected.sources.insert(expected.sources.end(), {"http://127.0.0.1:3200", "http://localhost:3200"});
    EXPECT_EQ(dev[i].sources, expected.sources) << dev[i].name;
  }
  EXPECT_EQ(s.locked_directives, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(s.freeze_prototypes || s.file_protocol_enabled || s.global_script_object);
  EXPECT_FALSE(s.isolation || s.extra_headers);
}

TEST(SecurityPolicy, CompletionAddsToScriptSrcOnlyAndLeavesLockedDirectivesAlone) {
  const std::vector<std::string> locked = {"style-src"};
  const PolicyHash script{HashKind::Script, "'sha256-AAA='"};
  const PolicyHash style{HashKind::Style, "'sha256-SSS='"};
  struct Case {
    std::string_view name, policy, page;
    std::vector<PolicyHash> hashes;
    std::string_view want_policy, want_page;
  } cases[] = {
      {"nothing to add",
       "default-src 'self'; style-src 'unsafe-inline'",
       "<p>",
       {},
       "default-src 'self'; style-src 'unsafe-inline'",
       "<p>"},
      {"hash into an existing script-src",
       "script-src 'self' 'wasm-unsafe-eval'",
       "",
       {script},
       "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA='",
       ""},
      {"script-src created, 'self' first",
       "default-src 'none'",
       "",
       {script},
       "default-src 'none'; script-src 'self' 'sha256-AAA='",
       ""},
      {"'self' added when missing",
       "script-src https://x",
       "",
       {script},
       "script-src 'self' https://x 'sha256-AAA='",
       ""},
      {"nonces per placeholder, then hashes",
       "script-src 'self'",
       "<script nonce=\"__QUILO_SCRIPT_NONCE__\"></script><script nonce=\"__QUILO_SCRIPT_NONCE__\">",
       {script},
       "script-src 'self' 'nonce-7' 'nonce-8' 'sha256-AAA='",
       "<script nonce=\"7\"></script><script nonce=\"8\">"},
      {"style hash and placeholder kept out of locked style-src",
       "style-src 'self' 'unsafe-inline'",
       "<style nonce=\"__QUILO_STYLE_NONCE__\">",
       {style},
       "style-src 'self' 'unsafe-inline'",
       "<style nonce=\"__QUILO_STYLE_NONCE__\">"},
      {"spacing normalised",
       "  default-src   'self' ;;script-src 'self'  ",
       "",
       {},
       "default-src 'self'; script-src 'self'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t next = 7;
    std::string page(c.page);
    std::string got = complete_policy(c.policy, c.hashes, locked, page, [&] { return next++; });
    EXPECT_EQ(got, c.want_policy);
    EXPECT_EQ(page, c.want_page);
  }
  // Unlocked, style-src receives its nonces and hashes like script-src.
  std::string page = "<style nonce=\"__QUILO_STYLE_NONCE__\">";
  std::uint64_t n = 3;
  EXPECT_EQ(complete_policy("style-src 'unsafe-inline'", std::vector{style}, {}, page, [&] { return n++; }),
            "style-src 'self' 'unsafe-inline' 'nonce-3' 'sha256-SSS='");
}

TEST(SecurityPolicy, NoncesDiffer) { EXPECT_NE(random_nonce(), random_nonce()); }

TEST(AccessTable, HoldsEveryOperationWithItsGrantGroups) {
  const AccessTable& t = command_access_table();
  std::size_t grants = 0;
  for (const auto& [key, list] : t.allowed) {
    EXPECT_TRUE(is_plugin_key(key)) << key;
    EXPECT_FALSE(list.empty()) << key;
    grants += list.size();
  }
  EXPECT_EQ(t.allowed.size(), 96u);
  EXPECT_EQ(grants, 191u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_FALSE(t.own_permissions);
  ASSERT_EQ(t.global_scopes.size(), 1u);
  EXPECT_EQ(Json(t.global_scopes.at("opener").allow),
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
}

TEST(AccessTable, CallsAreAllowedOrRefusedByWindowWebViewAndPage) {
  const AccessTable& t = command_access_table();
  const std::optional<std::string> local;
  const std::optional<std::string> https = "https://example.org/page";
  const std::optional<std::string> http = "http://example.org/page";
  struct Case {
    std::string_view key, window, webview;
    std::optional<std::string> remote;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", "main", local, true},
      {"plugin:opener|open_url", "main", "main", local, true},
      {"plugin:window|start_dragging", "word-assistant", "word-assistant", local, false},
      {"plugin:opener|open_url", "word-picker", "word-picker", local, false},
      {"plugin:window|internal_toggle_maximize", "word-picker", "word-picker", local, true},
      {"plugin:window|internal_toggle_maximize", "main", "main", local, true},
      {"plugin:event|emit", "web-import", "web-import", https, true},
      {"plugin:event|emit", "web-import", "web-import", http, true},
      {"plugin:event|emit", "web-import", "web-import", local, true},
      {"plugin:event|listen", "web-import", "web-import", https, false},
      {"plugin:event|emit_to", "web-import", "web-import", https, false},
      {"plugin:event|listen", "web-import", "web-import", local, false},
      {"ping", "web-import", "web-import", https, false},
      {"ping", "web-import", "web-import", local, true},
      {"ping", "main", "main", https, false},
      {"plugin:event|emit", "main", "main", https, false},
      {"plugin:event|listen", "main", "web-embed", local, false},
      {"plugin:dialog|open", "main", "main", local, false},
      {"plugin:notification|notify", "main", "main", local, false},
      {"plugin:updater|check", "main", "main", local, false},
      {"plugin:opener|open_path", "main", "main", local, false},
      {"ping", "somewhere", "somewhere", local, true},
      {"plugin:event|listen", "somewhere", "somewhere", local, false},
      {"plugin:event|emit", "web-import", "web-import", std::string("ftp://example.org/"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window) + "/" + std::string(c.webview) + " " +
                 c.remote.value_or("local"));
    auto r = check_call(t, c.key, Caller{std::string(c.window), std::string(c.webview), c.remote});
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) { EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL"); }
  }
}

TEST(AccessTable, OpenerOpensOnlyMailTelAndWebAddresses) {
  const AccessTable& t = command_access_table();
  for (std::string_view ok : {"mailto:a@b.org", "tel:+123", "http://example.org", "https://example.org/x?y"})
    EXPECT_TRUE(opener_allows(t, ok)) << ok;
  for (std::string_view no : {"ftp://example.org", "file:///etc/passwd", "javascript:alert(1)", "/etc/passwd",
                              "HTTPS://example.org", ""}) {
    auto r = opener_allows(t, no);
    ASSERT_FALSE(r) << no;
    EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(no));
  }
}

TEST(AccessTable, RemotePagesEmitOnlyTheReadersReports) {
  for (std::string_view ok : {"quilo-web-page", "quilo-web-pdf", "quilo-library-pdf", "quilo-web-challenge",
                              "quilo-library-sign-in"})
    EXPECT_TRUE(remote_page_may_emit(ok)) << ok;
  for (std::string_view no : {"navigate", "update-ready", "deep-link://new-url", "quilo-web-",
                              "quilo-web-PAGE", "quilo-web-page\n", "library-sign-in", "xquilo-web-page", ""})
    EXPECT_FALSE(remote_page_may_emit(no)) << no;
}

TEST(AccessTable, GlobsAndRemotePatterns) {
  EXPECT_TRUE(glob_match("word-*", "word-picker"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*c*e", "abcde"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  // A pattern of many stars against a long near-miss ends quickly.
  std::string text(20000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*b", text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  auto https = RemotePattern::compile("https://*");
  ASSERT_TRUE(https);
  EXPECT_TRUE(https->matches("HTTPS://Example.org/"));
  EXPECT_FALSE(https->matches("http://example.org/"));
  EXPECT_FALSE(https->matches("not a url"));
  EXPECT_FALSE(RemotePattern::compile("https://example.org/*"));
  EXPECT_FALSE(RemotePattern::compile("://*"));
}

}  // namespace
}  // namespace quilo::gtk
