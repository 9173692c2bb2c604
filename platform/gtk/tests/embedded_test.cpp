// Answers from the embedded interface files: lookup, fallbacks, content types, the policy
// header of HTML pages, and tables that are missing files or hold corrupt streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/gtk/embedded.hpp"
#include "quilo/gtk/security.hpp"

const quilo::gtk::EmbeddedFileTable& test_bundle();

namespace quilo::gtk {
namespace {

std::string bundle_file(std::string_view rel) {
  std::ifstream in(std::string(QUILO_TEST_DATA) + "/bundle/" + std::string(rel), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> brotli(std::string_view plain, int quality = 5) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::optional<std::string>& release_policy() { return interface_security().policy; }

AppAnswer serve(const EmbeddedFileTable& table, std::string_view url) {
  return serve_app_request(table, AppRequest{url, "quilo://app", "quilo://app", &release_policy(),
                                             interface_security().locked_directives});
}

struct ServeCase {
  std::string_view url;
  std::string_view file;  // which bundle file answers
  std::string_view type;
  bool policy;
};

TEST(EmbeddedFiles, RequestsAnswerTheFileTheirPathNamesElseTheEntryPage) {
  const ServeCase cases[] = {
      {"quilo://app", "index.html", "text/html", true},
      {"quilo://app/", "index.html", "text/html", true},
      {"quilo://app/index.html?view=word-assistant", "index.html", "text/html", true},
      {"quilo://app/index.html#top", "index.html", "text/html", true},
      {"quilo://app/assets/connected-B1H3g5-6.js", "assets/connected-B1H3g5-6.js", "text/javascript", false},
      {"quilo://app/worker.mjs", "worker.mjs", "text/javascript", false},
      {"quilo://app/assets/index-Ef56Gh78.css", "assets/index-Ef56Gh78.css", "text/css", false},
      {"quilo://app/favicon.svg", "favicon.svg", "image/svg+xml", false},
      {"quilo://app/assets/tiny.wasm", "assets/tiny.wasm", "application/wasm", false},
      {"quilo://app/LICENSE", "LICENSE", "text/html", false},
      // Case matters: the capitalised entry page names no file and falls back to it.
      {"quilo://app/INDEX.HTML", "index.html", "text/html", true},
      {"quilo://app/library/42", "index.html", "text/html", true},
      {"quilo://app/assets/", "index.html", "text/html", true},
      {"quilo://app/assets/connected-B1H3g5-6.js/", "assets/connected-B1H3g5-6.js", "text/javascript", false},
      {"quilo://app/assets//connected-B1H3g5-6.js", "assets/connected-B1H3g5-6.js", "text/javascript", false},
      {"quilo://app/assets%2Fconnected-B1H3g5-6.js", "assets/connected-B1H3g5-6.js", "text/javascript",
       false},
      {"quilo://app/./assets/./connected-B1H3g5-6.js", "assets/connected-B1H3g5-6.js", "text/javascript",
       false},
      {"quilo://app/assets\\connected-B1H3g5-6.js", "assets/connected-B1H3g5-6.js", "text/javascript", false},
      // ".." never climbs: it stays in the key and names nothing. The type follows the
      // requested path, the policy the page that answered.
      {"quilo://app/assets/../favicon.svg", "index.html", "image/svg+xml", true},
      {"quilo://app/assets/%2e%2e/favicon.svg", "index.html", "image/svg+xml", true},
      {"quilo://app/docs", "docs/index.html", "text/html", true},
      {"quilo://app/docs/index", "docs/index.html", "text/html", true},
      // Not the application's origin: the path is empty.
      {"quilo://application/favicon.svg", "index.html", "text/html", true},
      {"https://evil.example/favicon.svg", "index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AppAnswer a = serve(test_bundle(), c.url);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), std::string(c.type));
    EXPECT_EQ(a.header("Content-Security-Policy").has_value(), c.policy);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "quilo://app");
    if (c.file != "docs/index.html") {
      EXPECT_EQ(text(a.body), bundle_file(c.file));
    } else {
      EXPECT_NE(text(a.body).find("<p>docs</p>"), std::string::npos);
    }
  }
}

std::string hash_of(std::string_view bytes) {
  return "'sha256-" + base::base64_encode(base::sha256(bytes)) + "'";
}

TEST(EmbeddedFiles, EntryPagePolicyEndsScriptSrcWithEveryScriptHashInOrder) {
  std::set<std::string> expected_hashes = {hash_of(bundle_file("assets/index-Ab12Cd34.js")),
                                           hash_of(bundle_file("assets/connected-B1H3g5-6.js")),
                                           hash_of(bundle_file("worker.mjs"))};
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (const auto& h : expected_hashes) script_src += " " + h;  // a set iterates in byte order

  AppAnswer a = serve(test_bundle(), "quilo://app/");
  auto csp = a.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  auto directives = split_policy(*csp);
  std::string found;
  for (const auto& d : directives)
    if (d.name == "script-src") found = join_policy({d});
  EXPECT_EQ(found, script_src);
  // Everything but script-src is as configured, style-src included.
  auto configured = split_policy(*release_policy());
  ASSERT_EQ(directives.size(), configured.size());
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (directives[i].name == "script-src") continue;
    EXPECT_EQ(join_policy({directives[i]}), join_policy({configured[i]}));
  }
  // The entry page has no placeholder: every answer carries the same policy.
  EXPECT_EQ(serve(test_bundle(), "quilo://app/index.html").header("Content-Security-Policy"), csp);
}

TEST(EmbeddedFiles, PagePlaceholderGetsAFreshNonceInPageAndPolicyEachAnswer) {
  AppAnswer first = serve(test_bundle(), "quilo://app/docs/index.html");
  AppAnswer second = serve(test_bundle(), "quilo://app/docs/index.html");
  std::string page = text(first.body);
  EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos);
  auto at = page.find("nonce=\"");
  ASSERT_NE(at, std::string::npos);
  std::string nonce = page.substr(at + 7, page.find('"', at + 7) - at - 7);
  EXPECT_FALSE(nonce.empty());
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(), [](char c) { return c >= '0' && c <= '9'; }));
  auto csp = first.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("'nonce-" + nonce + "'"), std::string::npos);
  // The page's own inline script hash follows the script files' hashes.
  EXPECT_NE(csp->find(hash_of("window.inline = 1;")), std::string::npos);
  EXPECT_NE(first.header("Content-Security-Policy"), second.header("Content-Security-Policy"));
  EXPECT_NE(text(first.body), text(second.body));
}

TEST(EmbeddedFiles, PolicyHashesForAPageAreTheScriptHashesThenItsOwn) {
  auto all = policy_hashes_for(test_bundle(), "/index.html");
  ASSERT_EQ(all.size(), test_bundle().script_hashes.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const PolicyHash& a, const PolicyHash& b) { return a.text < b.text; }));
  EXPECT_EQ(policy_hashes_for(test_bundle(), "/nowhere.html").size(), all.size());
  auto docs = policy_hashes_for(test_bundle(), "/docs/index.html");
  ASSERT_EQ(docs.size(), all.size() + 1);
  EXPECT_EQ(docs.back().text, hash_of("window.inline = 1;"));
}

TEST(EmbeddedFiles, LookupNeverAnswersAnotherFile) {
  for (std::string_view absent : {"/index.htm", "/index.html/", "index.html", "/Index.html", "/", "",
                                  "/assets/connected-B1H3g5-6", "/zzz"})
    EXPECT_FALSE(find_file(test_bundle(), absent)) << absent;
  EXPECT_EQ(text(*find_file(test_bundle(), "/favicon.svg")), bundle_file("favicon.svg"));
}

TEST(EmbeddedFiles, WithoutAnEntryPageAnUnknownPathFailsWithItsName) {
  auto js = brotli("export {};");
  const EmbeddedFile files[] = {{"/app.js", js}};
  EmbeddedFileTable table{files, {}, {}};
  AppAnswer a = serve(table, "quilo://app/library/42?x=1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_EQ(text(a.body), "asset not found: library/42");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "quilo://app");
  EXPECT_EQ(serve(table, "quilo://app/app.js").status, 200);

  EmbeddedFileTable empty{};
  AppAnswer none = serve(empty, "quilo://app/");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(text(none.body), "asset not found: index.html");
}

TEST(EmbeddedFiles, CorruptStreamsCountAsAbsentAndFallBack) {
  const std::string page = "<!doctype html><p>entry</p>";
  auto good = brotli(page);
  auto cut = brotli("export const a = 'some longer module text to cut';");
  cut.resize(cut.size() / 2);
  auto trailing = brotli("export {};");
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<std::uint8_t> nothing;
  const EmbeddedFile files[] = {
      {"/a.js", cut}, {"/b.js", trailing}, {"/c.js", garbage}, {"/d.js", nothing}, {"/index.html", good}};
  EmbeddedFileTable table{files, {}, {}};
  for (std::string_view path : {"/a.js", "/b.js", "/c.js", "/d.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(find_file(table, path));
    AppAnswer a = serve(table, std::string("quilo://app") + std::string(path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(text(a.body), page);
  }
}

TEST(EmbeddedFiles, AStreamThatDecodesPastTheBoundIsRefused) {
  std::string zeros(kMaxPlainFileBytes + 1, '\0');
  auto bomb = brotli(zeros, 1);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  const EmbeddedFile files[] = {{"/bomb.bin", bomb}};
  EXPECT_FALSE(find_file(EmbeddedFileTable{files, {}, {}}, "/bomb.bin"));
}

TEST(EmbeddedFiles, ContentTypeBySignatureThenExtension) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view path, body, type;
  } cases[] = {
      {"/f.woff2", "wOF2\0\1\0\0"sv, "application/font-woff"},
      {"/f.woff", "wOFF\0\1\0\0"sv, "application/font-woff"},
      {"/f.ttf", "\0\1\0\0\0\x10"sv, "application/font-sfnt"},
      {"/p.png", "\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"/d.pdf", "%PDF-1.7\n"sv, "application/pdf"},
      {"/x.svg", "<!doctype html><p>"sv, "image/svg+xml"},
      {"/x.js", "<!DOCTYPE html>\n<p>"sv, "text/html"},
      {"/x.js", "export {}"sv, "text/javascript"},
      {"/a.json", "{}"sv, "application/json"},
      {"/a.jsonld", "{}"sv, "application/ld+json"},
      {"/i.ico", "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
      {"/n.txt", "plain"sv, "text/plain"},
      {"/c.bcmap", "\xe0\x01\x02"sv, "text/html"},
      {"/LICENSE", "Licence"sv, "text/html"},
      {"/x.css", "body{}"sv, "text/css"},
      {"/a.csv", "a,b"sv, "text/csv"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(content_type_for(c.path, body), c.type) << c.path << " " << c.body;
  }
}

TEST(EmbeddedFiles, KeysDropEmptyAndDotPartsAndKeepDotDot) {
  EXPECT_EQ(embedded_key("a//b/./c"), "/a/b/c");
  EXPECT_EQ(embedded_key("a\\b"), "/a/b");
  EXPECT_EQ(embedded_key("a/../b"), "/a/../b");
  EXPECT_EQ(embedded_key("a%2Fb%zz"), "/a/b%zz");
}

}  // namespace
}  // namespace quilo::gtk
