#include "url_reference.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "quilo/platform/process.hpp"

namespace quilo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[nodiscard]] std::expected<json, std::string> run_node(const json& requests) {
  static std::atomic<int> counter{0};
  fs::path dir = fs::path(QUILO_TEST_TMP) / "url-reference";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string stem = std::to_string(platform::process_id()) + "-" + std::to_string(counter++);
  fs::path in = dir / (stem + "-requests.json");
  fs::path out = dir / (stem + "-answers.json");
  fs::path err = dir / (stem + "-stderr.txt");
  {
    std::ofstream f(in, std::ios::binary);
    f << requests.dump();
    if (!f) return std::unexpected("cannot write " + in.string());
  }
  std::string script = QUILO_URL_REFERENCE_SCRIPT, modules = QUILO_NODE_MODULES;
  std::optional<platform::ExitStatus> status;
  std::string spawn_error;
  for (const char* node : {"node", "nodejs"}) {
    platform::SpawnOptions options;
    options.argv = {node, script, modules, in.string(), out.string()};
    options.stderr_file = err;
    auto child = platform::spawn(options);
    if (!child) {
      spawn_error = child.error().message();
      continue;
    }
    status = child->wait();
    break;
  }
  if (!status) return std::unexpected("Node is not installed (run ./dev setup): " + spawn_error);
  std::ifstream e(err);
  std::stringstream stderr_text;
  stderr_text << e.rdbuf();
  fs::remove(in, ec);
  fs::remove(err, ec);
  if (status->code != 0) {
    fs::remove(out, ec);
    return std::unexpected("the reference run failed: " + stderr_text.str());
  }
  std::ifstream f(out, std::ios::binary);
  json answers = json::parse(f, nullptr, false);
  f.close();
  fs::remove(out, ec);
  if (answers.is_discarded() || !answers.is_array() || answers.size() != requests.size())
    return std::unexpected("the reference gave no usable answer");
  return answers;
}

std::uint32_t pick(std::mt19937& rng, std::size_t n) { return static_cast<std::uint32_t>(rng() % n); }

template <std::size_t N>
const char* one_of(std::mt19937& rng, const char* const (&items)[N]) {
  return items[pick(rng, N)];
}

// Pieces of generated addresses. The non-ASCII text keeps to characters that every
// Unicode version since 6 treats alike, so that ICU's and the reference's IDNA tables agree.
constexpr const char* kSchemes[] = {"http", "https", "HTTP",   "HtTpS",   "ftp",   "ws",      "wss",
                                    "file", "FILE",  "sc",     "foo+bar", "a1",    "mailto",  "javascript",
                                    "data", "blob",  "h\tttp", "1http",   "http ", "non-spec"};
constexpr const char* kAfterScheme[] = {":",    "://",  "://",   "://", ":/", ":\\\\",
                                        ":///", ":/\\", ":////", "",    "::"};
constexpr const char* kUserinfo[] = {"",       "",     "",      "",      "user@",  "user:pass@",
                                     "u:p:q@", "@",    "a@b@",  ":@",    "user:@", "%41:%zz@",
                                     "ü:ß@",   "a b@", "a\tb@", "x[y]@", "u^|`@"};
// clang-format off
constexpr const char* kHosts[] = {
    "example.com", "EXAMPLE.com", "example.com.", "0x7f.1", "127.0.0.1", "127.1", "0177.0.0.1",
    "0x7F.0.0.0x1", "4294967295", "4294967296", "0xffffffff", "1.2.3.4.5", "1.2.3.256", "1.256.3.4",
    "example.123", "a.b.c.0x", "a.0x", "09.1", "0x", "1.2.3.4.", "1..2", "[::1]", "[1:2:3:4:5:6:7:8]",
    "[::ffff:1.2.3.4]", "[1::2::3]", "[0:0:0:0:0:0:0:0]", "[1:0:0:2:0:0:0:3]", "[::1.2.3]",
    "[1:2:3:4:5:6:7:8:9]", "[:1]", "[::127.0.0.01]", "[ffff::]", "[::]", "[0:0:1:0:0:0:0:0]", "[vz]", "[::1",
    "bücher.de", "BÜCHER.de", "xn--bcher-kva.de", "xn--", "xn--a.b", "XN--BCHER-KVA.de", "faß.de", "日本.jp",
    "a\u200Db.com", "a\u200Cb.com", "%41.com", "%zz.com", "ex%2ecom", "ex ample.com", "exa<mple", "a%00b",
    "a。b", "ＥＸ.com", "ex^ample", "ex|ample", "localhost", "LOCALHOST", "", "a..b", ".", "..", "-a-.com",
    "ab--c.com", "אב.com", "ا.com", "aا.com", "\u0301a.com", "😀.com", "xn--ls8h.com", "σ.com", "ς.com",
    "\u00AD.com", "%C3%BC.de", "%ff.com", "%e2%80%8d", "\u200D", "a*b", "a_b", "a!b", "a$b", "a'b", "a%b",
    "a~b", "x\\y", "x@y", "%5B::1%5D", "0", "00", "0x100000000", "1.0x100", "999999999999999999", "0.0.0.0.",
    "%30", "%2e", "1.2.3.09", "xn--a-ecp.ru", "xn--zca.de", "xn--x.com", "a.xn--", "\u212A.com", "％４１.com",
    "⑴.com",
};
// clang-format on
constexpr const char* kPorts[] = {"",    "",       "",       "",      ":",     ":80", ":443",
                                  ":0",  ":65535", ":65536", ":8080", ":0080", ":a",  ":99999999999999999",
                                  ":21", ":1 ",    ":+1"};
constexpr const char* kSegments[] = {
    "",    ".", "..",     "%2e", "%2E%2e", ".%2E", "a",   "b c",    "C:", "c|",   "d:",   "ü",  "%",
    "%zz", "^", "`",      "{}",  "\"",     "<>",   "'",   "a\\b",   "|",  "~",    "€",    "@",  ";",
    "=",   "$", "\u00A0", "x#y", "x?y",    "..a",  "...", "%2e%2E", ". ", "\177", "\001", "[]", "😀"};
constexpr const char* kSlashes[] = {"/", "/", "/", "\\", "//"};
constexpr const char* kQueries[] = {"",     "",     "",         "?",      "?a=b", "?a b",  "?'\"", "??",
                                    "?ü=€", "?%zz", "?a=1&b=2", "?\\`{}", "?<>",  "?\001", "?#",   "?a\tb"};
constexpr const char* kFragments[] = {"",   "",     "",   "#",   "#a b", "#`",        "#ü",
                                      "#%", "#<x>", "##", "#?x", "#\"'", "#\001\177", "#a\nb"};
constexpr const char* kPads[] = {"", "", "", "", " ", "\t", "\n", "\001", "  \037"};

std::string gen_path(std::mt19937& rng) {
  std::string path;
  std::uint32_t n = pick(rng, 5);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0 || pick(rng, 4) != 0) path += one_of(rng, kSlashes);
    path += one_of(rng, kSegments);
  }
  return path;
}

std::string gen_tail(std::mt19937& rng) {
  return gen_path(rng) + one_of(rng, kQueries) + one_of(rng, kFragments);
}

std::string gen_absolute(std::mt19937& rng) {
  std::string s = one_of(rng, kSchemes);
  s += one_of(rng, kAfterScheme);
  s += one_of(rng, kUserinfo);
  s += one_of(rng, kHosts);
  s += one_of(rng, kPorts);
  s += gen_tail(rng);
  return one_of(rng, kPads) + s + one_of(rng, kPads);
}

std::string gen_relative(std::mt19937& rng) {
  switch (pick(rng, 8)) {
    case 0:
      return std::string("//") + one_of(rng, kUserinfo) + one_of(rng, kHosts) + one_of(rng, kPorts) +
             gen_tail(rng);
    case 1: return std::string("\\\\") + one_of(rng, kHosts) + gen_tail(rng);
    case 2: return std::string(one_of(rng, kQueries)) + one_of(rng, kFragments);
    case 3: {
      std::string t = gen_tail(rng);
      return t.empty() || t[0] == '/' || t[0] == '\\' ? t : "/" + t;
    }
    case 4: return std::string(one_of(rng, kSegments)) + gen_tail(rng);
    case 5: return std::string("C|") + gen_tail(rng);
    case 6: return std::string("../") + one_of(rng, kSegments) + gen_tail(rng);
    default:
      return std::string(one_of(rng, kSegments)) + "/" + one_of(rng, kSegments) + one_of(rng, kQueries);
  }
}

bool starts_with_scheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::optional<UrlAnswer>>, std::string> reference_urls(
    const std::vector<UrlRequest>& requests) {
  json list = json::array();
  for (const UrlRequest& r : requests)
    list.push_back({{"kind", "url"}, {"input", r.input}, {"base", r.base ? json(*r.base) : json(nullptr)}});
  auto answers = run_node(list);
  if (!answers) return std::unexpected(answers.error());
  std::vector<std::optional<UrlAnswer>> out;
  for (const json& a : *answers) {
    if (a.is_null()) {
      out.emplace_back();
      continue;
    }
    UrlAnswer u;
    u.href = a.at("href");
    u.protocol = a.at("protocol");
    u.username = a.at("username");
    u.password = a.at("password");
    u.host = a.at("host");
    u.hostname = a.at("hostname");
    u.port = a.at("port");
    u.pathname = a.at("pathname");
    u.search = a.at("search");
    u.hash = a.at("hash");
    u.origin = a.at("origin");
    out.push_back(std::move(u));
  }
  return out;
}

std::expected<std::vector<FormAnswer>, std::string> reference_forms(const std::vector<std::string>& inputs) {
  json list = json::array();
  for (const std::string& i : inputs) list.push_back({{"kind", "form"}, {"input", i}});
  auto answers = run_node(list);
  if (!answers) return std::unexpected(answers.error());
  std::vector<FormAnswer> out;
  for (const json& a : *answers) {
    FormAnswer f;
    for (const json& p : a.at("pairs")) f.pairs.emplace_back(p.at(0), p.at(1));
    f.serialized = a.at("serialized");
    f.sorted = a.at("sorted");
    out.push_back(std::move(f));
  }
  return out;
}

const std::vector<std::string>& reference_bases() {
  static const std::vector<std::string> bases = {
      "http://example.org/a/b/c?q#f",
      "https://user:pw@host:8080/dir/file.html",
      "file:///C:/dir/file",
      "file://host/share/x",
      "file:///",
      "sc://h/p/q",
      "sc:opaque",
      "sc:opaque?q",
      "http://[::1]/",
      "ftp://f/",
      "http://h",
      "non-spec:/a/b",
      "non-spec:/.//p",
      "ws://w/x/",
  };
  return bases;
}

std::vector<UrlRequest> tricky_url_requests() {
  // clang-format off
  static const char* const inputs[] = {
      // Schemes, slashes and backslashes.
      "http://example.com/", "HTTP://EXAMPLE.COM/", "http:example.com/", "http:/example.com/",
      "http:\\\\example.com\\a\\b", "https:\\/example.com", "http:///example.com///", "http://////x/y",
      "ws:x", "wss:/x", "ftp:/x", "a:", "a:/", "a://", "a:///", "a:////x", "a+b-c.d://x", "1a:x", "-a:x",
      "a\t:b", "\001http://x\037", "  http://x  ", "h\nt\rt\tp://x/p\na\tt\rh", ":", "://x", "", " ", "#",
      "?", "/", "//", "///", "\\", "\\\\x\\y", "x", ".", "..", "./", "../", "/..", "/../../x",
      // Userinfo.
      "http://user:pass@host/", "http://user@host/", "http://:pass@host/", "http://:@host/", "http://@host/",
      "http://a@b@c/", "http://a:b:c@d/", "http://a:b@c:d@e/", "http://us er:p ss@h/", "http://%41:%42@h/",
      "http://ü:é@h/", "http://user@/", "http://user:pass@/x", "http://@/", "http://@:80/", "http://a@",
      "sc://user:pass@h/", "sc://a@b@c/", "sc://@/", "file://user@host/x", "http://[::1]@x/",
      // Hosts.
      "http://0x7f.1/", "http://0x7F.0.0.1/", "http://127.1/", "http://127.0.1/", "http://0177.0.0.1/",
      "http://0177.1/", "http://2130706433/", "http://4294967295/", "http://4294967296/",
      "http://0xffffffff/", "http://0x100000000/", "http://1.2.3.4.5/", "http://1.2.3.256/",
      "http://256.1.1.1/", "http://1.2.3.4./", "http://1.2.3.4../", "http://example.123/",
      "http://example.0x1/", "http://a.0x/", "http://0x/", "http://0x.0x.0/", "http://09/", "http://08.1/",
      "http://1.09/", "http://0..0x300/", "http://1.2.3.09/", "http://999999999999999999999/",
      "http://0.0.0.0.0/", "http://foo.09/", "http://foo.0x4/", "http://foo.1.2/", "http://1.2.foo/",
      "http://%30/", "http://%31%32%37.1/", "http://%2e/", "http://./", "http://../", "http://a..b/",
      "http://.a/", "http://a./", "http://-a-/", "http://a--b/", "http://ab--cd/", "http://[::1]/",
      "http://[::1]:8080/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:0:0:2:0:0:0:3]/",
      "http://[0:0:0:0:0:0:0:0]/", "http://[0:0:1:0:0:0:0:0]/", "http://[1:0:0:0:0:0:0:0]/",
      "http://[::ffff:1.2.3.4]/", "http://[::ffff:1.2.3]/", "http://[::1.2.3.4.5]/", "http://[::01.2.3.4]/",
      "http://[::256.2.3.4]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7]/",
      "http://[:1]/", "http://[1:]/", "http://[::]/", "http://[ffff::]/", "http://[FFFF:AbCd::1]/",
      "http://[12345::]/", "http://[::1/", "http://::1]/", "http://[::1]x/", "http://[[::1]]/", "http://[]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[::1.2]/", "sc://[::1]/",
      "sc://[::1/", "sc://[x]/", "sc://hü/", "sc://H%41/", "sc://a b/", "sc://a<b/", "sc://a^b/",
      "sc://a|b/", "sc://%/", "sc://\177/", "sc://a%zz/", "sc:// /", "sc://:80/", "sc://h:0x/",
      "http://bücher.de/", "http://BÜCHER.DE/", "http://xn--bcher-kva.de/", "http://XN--BCHER-KVA.de/",
      "http://xn--/", "http://xn--a/", "http://xn--a.xn--b/", "http://xn--zca/", "http://faß.de/",
      "http://ς.gr/", "http://日本.jp/", "http://Ｅｘａｍｐｌｅ.com/", "http://a。b/", "http://a．b/",
      "http://a\u200Db/", "http://a\u200Cb/", "http://क\u094D\u200D/", "http://\u00AD/", "http://a\u00ADb/",
      "http://אב/", "http://א.a/", "http://aא/", "http://ا1/", "http://\u0301a/", "http://😀/",
      "http://xn--ls8h/", "http://%C3%BC/", "http://%c3%bc/", "http://%ff/", "http://%C3/", "http://%zz/",
      "http://%25/", "http://a%2Fb/", "http://a%3Ab/", "http://ex ample/", "http://ex<ample/",
      "http://ex^ample/", "http://ex|ample/", "http://ex%00ample/", "http://a*b/", "http://a_b/",
      "http://a!b$c&d'e(f)g+h,i;j=k/", "http://a~b/", "http://a{b}/", "http://\u212A/", "http://％４１/",
      "http://⑴/", "http://\uFFFD/", "http://localhost/", "http://LocalHost/", "http://x:65535/",
      "http://x:65536/", "http://x:80/", "https://x:443/", "https://x:80/", "ws://x:80/", "wss://x:443/",
      "ftp://x:21/", "sc://x:80/", "http://x:0/", "http://x:00080/", "http://x:/", "http://x:a/",
      "http://x:8a/", "http://x:1 /", "http://x: 1/", "http://x:99999999999999999999/", "http://:80/",
      "http://:/", "http://x:80:80/",
      // Paths.
      "http://h/a/./b/../c", "http://h/a/%2e/b/%2E%2e/c", "http://h/a/.%2e/b", "http://h/a/%2e./b",
      "http://h/..", "http://h/.", "http://h/a/..", "http://h/a/.", "http://h/a/...", "http://h/a/..b",
      "http://h/a\\b\\..\\c", "http://h/a b/\"<>`{}^|/", "http://h/ü€", "http://h/%zz%", "http://h/%2F",
      "http://h/?#", "http://h/a?b#c?d#e", "http://h/a#b#c", "http://h/\177\001", "sc:/a/../../b",
      "sc:/.//p", "sc://h/.//p", "sc:/..//p", "sc:a/../b", "sc://h/a\\b", "sc://h/a/%2e/b", "sc:", "sc:/",
      "sc:?", "sc:#", "sc: x", "sc:x y", "sc:x ?y", "sc:x #y", "sc:x  ", "sc:\001x", "sc:ü",
      "javascript:alert(1)", "data:text/plain,a b", "mailto:a@b", "about:blank", "blob:https://a.b/c",
      "blob:http://a.b:81/c", "blob:file:///x", "blob:sc:x", "blob:blob:https://a/",
      // Files.
      "file:", "file:/", "file://", "file:///", "file:////", "file://///x", "file:x", "file:/x", "file:\\x",
      "file://x/y", "file://localhost/y", "file://LOCALHOST/y", "file://x:80/y", "file://@x/y",
      "file:///C:/a/../..", "file:///C|/a", "file:C:/a", "file:/C:/a", "file://C:/a", "file:c:\\a\\b",
      "file:///c:/../x", "file:///C:/x/../../y", "file:/C|", "file:C|", "file:///C:", "file:///C",
      "file:///CC:/", "file:///C:a", "file://host/C:/x", "file://hü/x", "file://[::1]/x", "file://0x7f.1/x",
      "file:?q", "file:#f", "file:.", "file:..", "file:/./C:/x", "file:///./C:/x", "file://x/./C:/y",
      "file://C|/x", "file://C/x", "file:///%2e%2e/x", "file:///a/%2e/b",
      // Relative references.
      "//x/y", "\\\\x\\y", "/\\x", "\\/x", "?a", "#b", "?a#b", "a?b#c", "../../../x", "./x/./y", ".//x",
      "C|/x", "C|", "C:", "/C|/x", "\\C:/x", "http:x", "http:/x", "http:\\x", "https:x", "file:x", "sc:x",
      "ws:x", "//", "//@", "//:80", "//x:80", "///x", "////x", "x:y", "a/b;c/d", "%2e%2e/x",
};
  // clang-format on
  std::vector<UrlRequest> out;
  for (const char* input : inputs) {
    out.push_back({input, std::nullopt});
    for (const std::string& base : reference_bases()) out.push_back({input, base});
  }
  return out;
}

std::vector<UrlRequest> generated_url_requests(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<UrlRequest> out;
  out.reserve(count);
  const auto& bases = reference_bases();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) out.push_back({gen_absolute(rng), std::nullopt});
    else out.push_back({gen_relative(rng), bases[pick(rng, bases.size())]});
  }
  return out;
}

std::vector<std::string> generated_relative_references(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string r = gen_relative(rng);
    if (!starts_with_scheme(r)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> generated_queries(std::uint32_t seed, std::size_t count) {
  static const char* const pieces[] = {"a",    "b",      "=",    "&", "+",   "%20", "%",   "%zz", "%C3%BC",
                                       "%ff",  "%E2%82", "ü",    "😀", "Ａ",  " ",   "&&",  "==",  "?",
                                       "*-._", "~!'()",  "\001", "#", "%26", "%3D", "%2B", "z",   "€"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string q;
    std::uint32_t n = pick(rng, 9);
    for (std::uint32_t j = 0; j < n; ++j) q += one_of(rng, pieces);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace quilo::test
