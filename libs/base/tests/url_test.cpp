// The URL parser: differential runs against the URL Standard's reference implementation
// under Node, then tables of the rules the application relies on.

#include "quilo/base/url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "url_reference.hpp"

namespace quilo::base {
namespace {

using test::UrlAnswer;
using test::UrlRequest;

std::string show(const UrlRequest& r) {
  std::string out = "\"" + r.input + "\"";
  if (r.base) out += " against \"" + *r.base + "\"";
  return out;
}

std::string show(const std::optional<UrlAnswer>& a) {
  if (!a) return "failure";
  return a->href + " (host " + a->host + ", pathname " + a->pathname + ", origin " + a->origin + ")";
}

[[nodiscard]] std::optional<UrlAnswer> ours(const UrlRequest& r) {
  auto url = r.base ? parse_url(r.input, std::string_view(*r.base)) : parse_url(r.input);
  if (!url) return std::nullopt;
  return UrlAnswer{url->href(),   url->protocol(), url->username(), url->password(),
                   url->host(),   url->hostname(), url->port(),     url->pathname(),
                   url->search(), url->hash(),     url->origin()};
}

bool same(const std::optional<UrlAnswer>& a, const std::optional<UrlAnswer>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->href == b->href && a->protocol == b->protocol && a->username == b->username &&
         a->password == b->password && a->host == b->host && a->hostname == b->hostname &&
         a->port == b->port && a->pathname == b->pathname && a->search == b->search && a->hash == b->hash &&
         a->origin == b->origin;
}

void expect_agreement(const std::vector<UrlRequest>& requests) {
  auto reference = test::reference_urls(requests);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  std::size_t differences = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto mine = ours(requests[i]);
    if (same(mine, (*reference)[i])) continue;
    if (++differences <= 40)
      ADD_FAILURE() << show(requests[i]) << "\n  ours:      " << show(mine)
                    << "\n  reference: " << show((*reference)[i]);
  }
  EXPECT_EQ(differences, 0u) << "of " << requests.size() << " inputs";
}

TEST(UrlReference, HandPickedInputsAloneAndAgainstBases) { expect_agreement(test::tricky_url_requests()); }

TEST(UrlReference, GeneratedInputs) { expect_agreement(test::generated_url_requests(20261217, 4000)); }

TEST(UrlReference, FormUrlencodedParseSerialiseAndSort) {
  std::vector<std::string> inputs = test::generated_queries(77, 800);
  auto reference = test::reference_forms(inputs);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& want = (*reference)[i];
    UrlSearchParams params(inputs[i]);
    ASSERT_EQ(params.pairs(), want.pairs) << "\"" << inputs[i] << "\"";
    EXPECT_EQ(params.to_string(), want.serialized) << "\"" << inputs[i] << "\"";
    params.sort();
    EXPECT_EQ(params.to_string(), want.sorted) << "\"" << inputs[i] << "\"";
  }
}

// A result expected from parse_url: the serialisation, or the error.
struct ParseCase {
  std::string input;
  std::optional<std::string> base;
  std::expected<std::string, UrlError> want;
};

void expect_parses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    auto url = c.base ? parse_url(c.input, std::string_view(*c.base)) : parse_url(c.input);
    std::string label = "\"" + c.input + "\"" + (c.base ? " against \"" + *c.base + "\"" : "");
    if (c.want) {
      ASSERT_TRUE(url.has_value()) << label << ": " << url_error_text(url.error());
      EXPECT_EQ(url->href(), *c.want) << label;
    } else {
      ASSERT_FALSE(url.has_value()) << label << " gave " << url->href();
      EXPECT_EQ(url.error(), c.want.error()) << label;
    }
  }
}

TEST(UrlParse, HostsCredentialsAndDelimitersAsBrowsersReadThem) {
  expect_parses({
      // A backslash is a path separator only in the path of a special URL.
      {"?a\\b#c\\d", "http://h/p", "http://h/p?a\\b#c\\d"},
      {"a\\b/c", "http://h/dir/x", "http://h/dir/a/b/c"},
      {"a\\b", "sc://h/dir/x", "sc://h/dir/a\\b"},
      // Credentials keep their colon; "@" in them is encoded.
      {"x", "http://user:password@h/p", "http://user:password@h/x"},
      {"http://a@b@c:d@h/", std::nullopt, "http://a%40b%40c:d@h/"},
      // IPv4 in every notation, and names that merely end in a number.
      {"http://0x7f.1/", std::nullopt, "http://127.0.0.1/"},
      {"http://0177.0.0.1./", std::nullopt, "http://127.0.0.1/"},
      {"http://4294967295/", std::nullopt, "http://255.255.255.255/"},
      {"http://example.123/", std::nullopt, std::unexpected(UrlError::InvalidIpv4)},
      {"http://4294967296/", std::nullopt, std::unexpected(UrlError::InvalidIpv4)},
      {"http://example.0x1g/", std::nullopt, "http://example.0x1g/"},
      // Internationalised and percent-encoded hosts become ASCII.
      {"http://BÜCHER.de/", std::nullopt, "http://xn--bcher-kva.de/"},
      {"http://%62%C3%BCcher.de/", std::nullopt, "http://xn--bcher-kva.de/"},
      {"http://faß.de/", std::nullopt, "http://xn--fa-hia.de/"},
      {"http://Ａ。b/", std::nullopt, "http://a.b/"},
      {"http://%zz/", std::nullopt, std::unexpected(UrlError::InvalidHost)},
      {"http://a\u200Db/", std::nullopt, std::unexpected(UrlError::InvalidHost)},
      // Non-special URLs keep an opaque host and path.
      {"sc://Hü/a/../b", std::nullopt, "sc://H%C3%BC/b"},
      {"sc:x y ?q", std::nullopt, "sc:x y%20?q"},
      // Ports: the scheme's default is dropped.
      {"https://h:0443/", std::nullopt, "https://h/"},
      {"ws://h:443/", std::nullopt, "ws://h:443/"},
      // Windows drive letters in file URLs survive "..".
      {"../../x", "file:///C:/a/b", "file:///C:/x"},
      {"file:c|\\a", std::nullopt, "file:///c:/a"},
      {"file://localhost/x", std::nullopt, "file:///x"},
  });
}

TEST(UrlParse, FailuresCarryTheirReason) {
  expect_parses({
      {"x", std::nullopt, std::unexpected(UrlError::MissingScheme)},
      {"x", "sc:opaque", std::unexpected(UrlError::MissingScheme)},
      {"#f", "sc:opaque", "sc:opaque#f"},
      {"http:///", std::nullopt, std::unexpected(UrlError::HostMissing)},
      {"http://u@/", std::nullopt, std::unexpected(UrlError::HostMissing)},
      {"http://ex ample/", std::nullopt, std::unexpected(UrlError::InvalidHost)},
      {"sc://a<b/", std::nullopt, std::unexpected(UrlError::InvalidHost)},
      {"http://[1::2::3]/", std::nullopt, std::unexpected(UrlError::InvalidIpv6)},
      {"http://[::1/", std::nullopt, std::unexpected(UrlError::InvalidIpv6)},
      {"http://1.2.3.256/", std::nullopt, std::unexpected(UrlError::InvalidIpv4)},
      {"http://h:65536/", std::nullopt, std::unexpected(UrlError::InvalidPort)},
      {"http://h:8a/", std::nullopt, std::unexpected(UrlError::InvalidPort)},
      {"x", "not a base", std::unexpected(UrlError::MissingScheme)},
  });
}

TEST(UrlParse, GettersAndRecord) {
  auto url = parse_url(" https://u:p@EXAMPLE.com:8443/a/../b%2F?q=1&r#frag\n");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://u:p@example.com:8443/b%2F?q=1&r#frag");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->pathname(), "/b%2F");
  EXPECT_EQ(url->path_segments(), std::vector<std::string>{"b%2F"});
  EXPECT_EQ(url->search(), "?q=1&r");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->serialize(true), "https://u:p@example.com:8443/b%2F?q=1&r");
  EXPECT_EQ(url->host_record()->kind, UrlHost::Kind::Domain);

  auto opaque = parse_url("mailto:someone@example.org?subject=hi");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->pathname(), "someone@example.org");
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_EQ(parse_url("blob:https://a.example:81/x")->origin(), "https://a.example:81");
}

TEST(UrlParse, HostParserAndSerialiser) {
  struct Case {
    std::string input;
    bool opaque;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"[0:0:0:0:0:0:0:1]", false, "[::1]"},
      {"[1:0:0:2:0:0:0:3]", false, "[1:0:0:2::3]"},
      {"[1:0:0:2:0:0:3:4]", false, "[1::2:0:0:3:4]"},
      {"[1:2:3:4:5:6:7:0]", false, "[1:2:3:4:5:6:7:0]"},
      {"[::FFFF:192.168.0.1]", false, "[::ffff:c0a8:1]"},
      {"[::1.2.3.04]", false, std::nullopt},
      {"0x7f.1", false, "127.0.0.1"},
      {"0x7f.0x100", false, "127.0.1.0"},
      {"1.2.3.4.5", false, std::nullopt},
      {"EXAMPLE.org", false, "example.org"},
      {"xn--bcher-kva.de", false, "xn--bcher-kva.de"},
      {"xn--zz", false, std::nullopt},
      {"\u00AD", false, std::nullopt},
      {"Hü", true, "H%C3%BC"},
      {"a b", true, std::nullopt},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    auto host = parse_host(c.input, c.opaque);
    if (c.want) {
      ASSERT_TRUE(host.has_value()) << c.input;
      EXPECT_EQ(host->serialize(), *c.want) << c.input;
    } else {
      EXPECT_FALSE(host.has_value()) << c.input << " gave " << host->serialize();
    }
  }
}

TEST(UrlParse, SearchAndHashSetters) {
  auto url = parse_url("https://h/p?old#old");
  ASSERT_TRUE(url.has_value());
  url->set_search("?a b'c#d");
  url->set_hash("x y`");
  EXPECT_EQ(url->href(), "https://h/p?a%20b%27c%23d#x%20y%60");
  url->set_search("");
  url->set_hash("");
  EXPECT_EQ(url->href(), "https://h/p");
  auto opaque = parse_url("sc:x y ?q");
  ASSERT_TRUE(opaque.has_value());
  opaque->set_search("");
  EXPECT_EQ(opaque->href(), "sc:x y%20");
}

TEST(FormUrlencoded, BytesPairsAndSearchParams) {
  EXPECT_EQ(form_urlencode("new york"), "new+york");
  EXPECT_EQ(form_urlencode("aZ09*-._~!'()&=+%/é\377"), "aZ09*-._%7E%21%27%28%29%26%3D%2B%25%2F%C3%A9%FF");
  EXPECT_EQ(parse_form_urlencoded("a=1&a=2&&b&=c&x+y=%zz%C3&e=%C3%A9=="),
            (FormPairs{{"a", "1"}, {"a", "2"}, {"b", ""}, {"", "c"}, {"x y", "%zz\uFFFD"}, {"e", "é=="}}));

  UrlSearchParams params("?b=2&a=1&b=3");
  EXPECT_EQ(params.get("b"), "2");
  EXPECT_EQ(params.get_all("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(params.get("z"), std::nullopt);
  EXPECT_TRUE(params.has("b", "3"));
  EXPECT_FALSE(params.has("b", "4"));
  params.set("b", "x y");
  EXPECT_EQ(params.to_string(), "b=x+y&a=1");
  params.append("😀", "");
  params.append("\uFFFD", "");
  params.sort();
  // UTF-16 order: the surrogate pair of U+1F600 sorts before U+FFFD.
  EXPECT_EQ(params.to_string(), "a=1&b=x+y&%F0%9F%98%80=&%EF%BF%BD=");
  params.remove("a");
  params.remove("b", "nope");
  EXPECT_EQ(params.size(), 3u);

  auto url = parse_url("https://h/p?utm_source=x&q=1#f");
  ASSERT_TRUE(url.has_value());
  UrlSearchParams query = search_params(*url);
  query.remove("utm_source");
  set_search_params(*url, query);
  EXPECT_EQ(url->href(), "https://h/p?q=1#f");
  query.remove("q");
  set_search_params(*url, query);
  EXPECT_EQ(url->href(), "https://h/p#f");
}

TEST(UrlParse, HostileInputIsBoundedAndLinear) {
  EXPECT_EQ(parse_url(std::string(kMaxUrlInput + 1, 'a')).error(), UrlError::TooLong);
  const std::size_t n = kMaxUrlInput / 4;
  const std::vector<std::string> inputs = {
      "http://" + std::string(n, '@') + "h/",
      "http://h/" +
          [&] {
            std::string s;
            while (s.size() < n) s += "a/../";
            return s;
          }(),
      "http://" + std::string(n, '[') + "/",
      std::string(n, 'a') + "!",
      "file:" + std::string(n, '/') + "C|",
      "http://h:" + std::string(n, '0') + "80/",
      "http://" + std::string(n, '.') + "1/",
      "http://" + std::string(n, 'x') + ".é/",
  };
  auto start = std::chrono::steady_clock::now();
  for (const std::string& input : inputs) (void)parse_url(input, "http://base/");
  EXPECT_EQ(parse_url("http://h:" + std::string(n, '0') + "80/")->port(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace quilo::base
