// Checking and classifying pasted web links.
//
// The three patterns a link is matched against (a scheme at the start, a Google file path,
// an arXiv paper path) are matched by hand: they are fixed, the text is capped at 4096
// bytes, and a scan of the bytes needs no pattern engine.

#include "quilo/core/links.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kLookAlike =
    "That doesn't look like a link. Paste a web address, like https://example.org/article.";
constexpr std::string_view kNotWeb = "Quilo can only add web links (http or https).";
constexpr std::string_view kCredentials =
    "Links with a user name or password can't be added. Remove them and try again.";
constexpr std::string_view kPort = "Quilo only opens links on the standard web ports (80 and 443).";
constexpr std::string_view kLocal = "Quilo can't add links to this computer or your local network.";
constexpr std::string_view kYouTube = "That YouTube link isn't a video. Open the video and copy its link.";
constexpr std::string_view kGoogle = "That Google link doesn't point to a Doc, Slides, Sheet or Drive file.";

// The service hosts, once a leading "www." is dropped.
constexpr std::string_view kYouTubeHosts[] = {"youtube.com", "m.youtube.com", "music.youtube.com", "youtu.be",
                                              "youtube-nocookie.com"};
constexpr std::string_view kGoogleHosts[] = {"docs.google.com", "drive.google.com", "slides.google.com",
                                             "sheets.google.com"};
constexpr std::string_view kArxivHosts[] = {"arxiv.org", "export.arxiv.org"};
constexpr std::string_view kDoiHosts[] = {"doi.org", "dx.doi.org"};

constexpr std::string_view kDocsHost = "https://docs.google.com";
constexpr std::string_view kDriveHost = "https://drive.google.com";
constexpr std::string_view kArxivPdf = "https://export.arxiv.org/pdf/";

constexpr std::string_view kTrackingNames[] = {
    "_ga",     "_gl",     "gclid",   "dclid",   "yclid",   "_hsmi",      "fbclid",
    "gbraid",  "wbraid",  "twclid",  "igshid",  "mc_cid",  "mc_eid",     "_hsenc",
    "msclkid", "mkt_tok", "vero_id", "ref_src", "ref_url", "oly_enc_id", "oly_anon_id"};

CoreError refuse(std::string_view sentence) { return CoreError::invalid(std::string(sentence)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_id_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool one_of(std::string_view host, const std::string_view (&hosts)[N]) {
  return std::find(std::begin(hosts), std::end(hosts), host) != std::end(hosts);
}

// "%" and two hexadecimal digits become that byte; everything else, "+" too, stays; the
// bytes are then read as UTF-8 with U+FFFD for ill-formed sequences.
std::string decode_path_text(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return text::to_valid_utf8(bytes);
}

// The value of the first query pair named exactly `name`.
std::optional<std::string> query_value(const base::Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  for (auto& [key, value] : base::parse_form_urlencoded(*url.query()))
    if (key == name) return value;
  return std::nullopt;
}

// Scheme completion: "https://" in front of a text that names no scheme, none when the
// text names a scheme that is not followed by "://".
[[nodiscard]] std::optional<std::string> complete_scheme(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
  // ^([a-zA-Z][a-zA-Z0-9+.-]*):
  std::size_t i = 0;
  bool matched = false;
  if (!text.empty() && is_ascii_letter(text[0])) {
    i = 1;
    while (i < text.size() && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' ||
                               text[i] == '.' || text[i] == '-'))
      ++i;
    matched = i < text.size() && text[i] == ':';
  }
  if (!matched) return "https://" + std::string(text);
  std::string_view scheme = text.substr(0, i);
  bool port_follows = i + 1 < text.size() && is_ascii_digit(text[i + 1]);
  if (scheme.find('.') != std::string_view::npos || port_follows) return "https://" + std::string(text);
  return std::nullopt;
}

struct GooglePath {
  GoogleFile file;
  std::string id;
};

// ^/(document|presentation|spreadsheets|file)(?:/u/\d+)?/d/([A-Za-z0-9_-]+)
[[nodiscard]] std::optional<GooglePath> match_google_path(std::string_view path) {
  static constexpr std::pair<std::string_view, GoogleFile> kTypes[] = {{"/document", GoogleFile::Doc},
                                                                       {"/presentation", GoogleFile::Slides},
                                                                       {"/spreadsheets", GoogleFile::Sheet},
                                                                       {"/file", GoogleFile::DriveFile}};
  for (const auto& [prefix, file] : kTypes) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.starts_with("/u/")) {
      std::size_t digits = 3;
      while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
      // The user segment is optional: without digits the pattern goes on at "/u/" itself.
      if (digits > 3 && rest.substr(digits).starts_with("/d/")) rest.remove_prefix(digits);
    }
    if (!rest.starts_with("/d/")) return std::nullopt;
    rest.remove_prefix(3);
    std::size_t n = 0;
    while (n < rest.size() && is_id_char(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    return GooglePath{file, std::string(rest.substr(0, n))};
  }
  return std::nullopt;
}

// The run of ASCII digits at the start.
std::size_t digit_run(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_ascii_digit(s[n])) ++n;
  return n;
}

// ^/(?:abs|pdf|html)/(\d{4}\.\d{4,5}(?:v\d+)?|[a-z][a-z.-]+/\d{7}(?:v\d+)?)(?:\.pdf)?/?$
[[nodiscard]] std::optional<std::string> match_arxiv_path(std::string_view path) {
  std::string_view rest;
  for (std::string_view prefix : {"/abs/", "/pdf/", "/html/"})
    if (path.starts_with(prefix)) rest = path.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  if (digit_run(rest) == 4 && rest.size() > 4 && rest[4] == '.') {
    std::size_t digits = digit_run(rest.substr(5));
    if (digits != 4 && digits != 5) return std::nullopt;
    end = 5 + digits;
  } else if (rest[0] >= 'a' && rest[0] <= 'z') {
    std::size_t i = 1;
    while (i < rest.size() && ((rest[i] >= 'a' && rest[i] <= 'z') || rest[i] == '.' || rest[i] == '-')) ++i;
    if (i < 2 || i >= rest.size() || rest[i] != '/') return std::nullopt;
    if (digit_run(rest.substr(i + 1)) != 7) return std::nullopt;
    end = i + 1 + 7;
  } else {
    return std::nullopt;
  }
  // An optional version: "v" and digits.
  if (end < rest.size() && rest[end] == 'v') {
    std::size_t digits = digit_run(rest.substr(end + 1));
    if (digits > 0) end += 1 + digits;
  }
  std::string_view tail = rest.substr(end);
  if (tail != "" && tail != "/" && tail != ".pdf" && tail != ".pdf/") return std::nullopt;
  return std::string(rest.substr(0, end));
}

// The arXiv id without its version ("2301.01234v2" gives "2301.01234").
std::string_view without_version(std::string_view id) {
  std::size_t v = id.rfind('v');
  if (v == std::string_view::npos || v == 0 || v + 1 >= id.size()) return id;
  for (char c : id.substr(v + 1))
    if (!is_ascii_digit(c)) return id;
  return id.substr(0, v);
}

ClassifiedLink arxiv_link(std::string url, std::string_view key_id, std::string title, std::string_view id) {
  return {std::move(url), fmt::format("arxiv:{}", key_id), std::move(title),
          ArxivFetch{std::string(id), fmt::format("{}{}", kArxivPdf, id)}, "pdf"};
}

[[nodiscard]] Result<ClassifiedLink> classify_google(const base::Url& url, std::string href) {
  GooglePath found;
  if (auto m = match_google_path(url.pathname())) {
    if (m->id.size() < 10) return std::unexpected(refuse(kGoogle));
    found = std::move(*m);
  } else {
    std::string path_text = url.pathname();
    std::string_view path = path_text;
    while (path.ends_with('/')) path.remove_suffix(1);
    auto id = (path.ends_with("/open") || path.ends_with("/uc")) ? query_value(url, "id") : std::nullopt;
    if (!id || id->size() < 10 || !std::all_of(id->begin(), id->end(), is_id_char))
      return std::unexpected(refuse(kGoogle));
    found = {GoogleFile::DriveFile, std::move(*id)};
  }
  struct Shape {
    std::string_view title, kind, host, export_path;
  };
  static constexpr Shape kShapes[] = {
      {"Google Doc", "gdoc", kDocsHost, "/document/d/{}/export?format=pdf"},
      {"Google Slides", "gslides", kDocsHost, "/presentation/d/{}/export/pdf"},
      {"Google Sheet", "gsheet", kDocsHost, "/spreadsheets/d/{}/export?format=pdf"},
      {"Google Drive file", "pdf", kDriveHost, "/uc?export=download&id={}"},
  };
  const Shape& shape = kShapes[static_cast<std::size_t>(found.file)];
  std::string export_url = std::string(shape.host) + fmt::format(fmt::runtime(shape.export_path), found.id);
  return ClassifiedLink{std::move(href), fmt::format("google:{}", found.id), std::string(shape.title),
                        GoogleFetch{found.id, std::move(export_url), found.file}, std::string(shape.kind)};
}

// A DOI in the path of a resolver link, lower-cased; none when the path is not one.
[[nodiscard]] std::optional<std::string> doi_of_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string doi = decode_path_text(path);
  while (doi.ends_with('/')) doi.pop_back();
  std::size_t slash = doi.find('/');
  if (!doi.starts_with("10.") || slash == std::string::npos || slash < 4 || slash + 1 == doi.size())
    return std::nullopt;
  return text::to_lower(doi);
}

bool is_tracking(std::string_view name) {
  std::string lower = ascii_lowered(name);
  if (lower.starts_with("utm_")) return true;
  return std::find(std::begin(kTrackingNames), std::end(kTrackingNames), lower) != std::end(kTrackingNames);
}

// The link without fragment and tracking parameters, and without trailing slashes on a
// path longer than "/".
std::string web_key(const base::Url& url) {
  std::string path = url.pathname();
  if (path.size() > 1 && path.ends_with('/')) {
    std::size_t last = path.find_last_not_of('/');
    path.resize(last == std::string::npos ? 1 : last + 1);  // a path of slashes only keeps one
  }
  std::string key = fmt::format("{}//{}{}", url.protocol(), url.host(), path);
  if (url.query()) {
    base::FormPairs kept;
    for (auto& pair : base::parse_form_urlencoded(*url.query()))
      if (!is_tracking(pair.first)) kept.push_back(std::move(pair));
    if (!kept.empty()) key += fmt::format("?{}", base::serialize_form_urlencoded(kept));
  }
  return key;
}

std::string web_title(const base::Url& url, std::string_view host) {
  std::string path_text = url.pathname();
  std::string_view path = path_text;
  std::string_view segment;
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) {
      segment = last;
      break;
    }
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
  std::string name = decode_path_text(segment);
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::string(host);
  return fmt::format("{} \u2014 {}", host, trimmed);
}

ClassifiedLink classify_web(const base::Url& url, std::string href, std::string_view host) {
  std::string lower_path = ascii_lowered(url.pathname());
  bool pdf = lower_path.size() > 3 && lower_path.ends_with(".pdf");
  return {std::move(href), web_key(url), web_title(url, host), WebFetch{url.serialize(true)},
          pdf ? "pdf" : "web"};
}

}  // namespace

Result<ClassifiedLink> classify_link(std::string_view pasted) {
  std::string_view trimmed = text::trim_white_space(pasted);
  if (trimmed.empty() || trimmed.size() > kMaxLinkBytes) return std::unexpected(refuse(kLookAlike));
  for (char32_t c : text::code_points(trimmed))
    if (text::is_white_space(c)) return std::unexpected(refuse(kLookAlike));

  auto completed = complete_scheme(trimmed);
  if (!completed) return std::unexpected(refuse(kNotWeb));
  auto parsed = base::parse_url(*completed);
  if (!parsed) return std::unexpected(refuse(kLookAlike));
  const base::Url& url = *parsed;
  if (url.scheme() != "http" && url.scheme() != "https") return std::unexpected(refuse(kNotWeb));
  if (!url.has_host() || url.hostname().empty()) return std::unexpected(refuse(kLookAlike));
  if (!url.username().empty() || !url.password().empty()) return std::unexpected(refuse(kCredentials));
  if (!uses_web_port(url)) return std::unexpected(refuse(kPort));
  if (!is_public_host(url)) return std::unexpected(refuse(kLocal));

  std::string href = url.href();
  std::string hostname = url.hostname();
  if (hostname.size() > 3 && hostname.starts_with("www.")) hostname.erase(0, 4);

  if (one_of(hostname, kYouTubeHosts)) {
    auto id = youtube_video_id(href);
    if (!id) return std::unexpected(refuse(kYouTube));
    return ClassifiedLink{std::move(href), fmt::format("youtube:{}", *id), "YouTube video", YouTubeFetch{*id},
                          "youtube"};
  }
  if (one_of(hostname, kGoogleHosts)) return classify_google(url, std::move(href));
  if (one_of(hostname, kArxivHosts)) {
    if (auto id = match_arxiv_path(url.pathname()))
      return arxiv_link(std::move(href), without_version(*id), fmt::format("arXiv:{}", *id), *id);
  }
  if (one_of(hostname, kDoiHosts)) {
    if (auto doi = doi_of_path(url.pathname())) {
      constexpr std::string_view kArxivDoi = "10.48550/arxiv.";
      // A DOI that names no arXiv id after the prefix is fetched as a DOI, not as an empty paper.
      if (doi->size() > kArxivDoi.size() && doi->starts_with(kArxivDoi)) {
        std::string id = doi->substr(kArxivDoi.size());
        return arxiv_link(std::move(href), id, fmt::format("doi:{}", *doi), id);
      }
      return ClassifiedLink{std::move(href), fmt::format("doi:{}", *doi), fmt::format("doi:{}", *doi),
                            DoiFetch{*doi}, "web"};
    }
  }
  return classify_web(url, std::move(href), hostname);
}

std::optional<std::string> youtube_video_id(std::string_view link) {
  std::string_view trimmed = text::trim_white_space(link);
  auto parsed = base::parse_url(trimmed);
  if (!parsed && parsed.error() == base::UrlError::MissingScheme)
    parsed = base::parse_url("https://" + std::string(trimmed));
  if (!parsed) return std::nullopt;
  const base::Url& url = *parsed;
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_host() || url.has_opaque_path())
    return std::nullopt;
  std::vector<std::string_view> segments;
  for (const auto& s : url.path_segments())
    if (!s.empty()) segments.push_back(s);
  std::string host = url.hostname();
  std::optional<std::string> id;
  if (host == "youtu.be") {
    if (!segments.empty()) id = std::string(segments[0]);
  } else if (host == "youtube.com" || host == "www.youtube.com" || host == "m.youtube.com" ||
             host == "music.youtube.com" || host == "youtube-nocookie.com" ||
             host == "www.youtube-nocookie.com") {
    if (segments.empty()) return std::nullopt;
    if (segments[0] == "watch") {
      id = query_value(url, "v");
    } else if (segments[0] == "v" || segments[0] == "live" || segments[0] == "embed" ||
               segments[0] == "shorts") {
      if (segments.size() > 1) id = std::string(segments[1]);
    }
  }
  if (!id || !is_video_id(*id)) return std::nullopt;
  return id;
}

bool is_video_id(std::string_view text) noexcept {
  return text.size() == 11 && std::all_of(text.begin(), text.end(), is_id_char);
}

bool uses_web_port(const base::Url& url) {
  auto port = url.port_number();
  if (!port) port = base::default_port(url.scheme());
  return port && (*port == 80 || *port == 443);
}

bool is_public_host(const base::Url& url) {
  const auto& host = url.host_record();
  if (!host) return false;
  switch (host->kind) {
    case base::UrlHost::Kind::Domain:
    case base::UrlHost::Kind::Opaque: return is_public_domain(host->text);
    case base::UrlHost::Kind::Ipv4: return is_public_ip(host->ipv4);
    case base::UrlHost::Kind::Ipv6: return is_public_ip(host->ipv6);
    case base::UrlHost::Kind::Empty: return false;
  }
  return false;
}

bool is_public_domain(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string name = ascii_lowered(host);
  if (name.empty()) return false;
  std::string_view bare = name;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  // Read as an address the way a browser would, so that no spelling of a local address
  // passes as a name.
  if (bare.find(':') != std::string_view::npos) {
    auto v6 = base::parse_host(fmt::format("[{}]", bare));
    if (v6 && v6->kind == base::UrlHost::Kind::Ipv6) return is_public_ip(v6->ipv6);
  } else if (!bare.empty()) {
    auto v4 = base::parse_host(bare);
    if (v4 && v4->kind == base::UrlHost::Kind::Ipv4) return is_public_ip(v4->ipv4);
  }
  if (name.find('.') == std::string::npos) return false;
  for (std::string_view local : {".localhost", ".local", ".internal", ".home.arpa"})
    if (name.ends_with(local)) return false;
  return true;
}

bool is_public_ip(std::uint32_t ip) noexcept {
  unsigned a = ip >> 24, b = (ip >> 16) & 0xFF, c = (ip >> 8) & 0xFF;
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && ((b == 0 && (c == 0 || c == 2)) || b == 168)) return false;
  if (a == 198 && (b == 18 || b == 19 || (b == 51 && c == 100))) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool is_public_ip(const std::array<std::uint16_t, 8>& ip) noexcept {
  if (std::all_of(ip.begin(), ip.end(), [](std::uint16_t g) { return g == 0; })) return false;
  bool mapped = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0 && ip[4] == 0 && ip[5] == 0xFFFF;
  if (mapped) return is_public_ip((std::uint32_t{ip[6]} << 16) | ip[7]);
  if ((ip[0] & 0xE000) != 0x2000) return false;
  if (ip[0] == 0x2002) return false;
  if (ip[0] == 0x2001 && (ip[1] == 0 || ip[1] == 0x0DB8)) return false;
  return true;
}

}  // namespace quilo::core
