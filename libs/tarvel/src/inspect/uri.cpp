// Joining a link's relative URI to the document's base URI. Only http and https bases
// with a host take part; the parse and serialisation follow the URL Standard's rules for
// those special schemes (backslash as slash, dot segments, default ports, lower-case host,
// percent-encoding sets). Anything the join cannot handle with certainty keeps the URI as
// the file gives it.

#include <algorithm>
#include <string>
#include <vector>

#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

struct Url {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool has_query = false, has_fragment = false;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool starts_with_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool has_control_or_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((d >= 0x80 && d <= 0x9F) || d == 0x85 || d == 0xA0) return true;
    }
  }
  // Other Unicode white space: a trimmed text equal to itself after removing none is not
  // enough, so look for each multi-byte white space character.
  static constexpr std::string_view kWhite[] = {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWhite)
    if (s.find(w) != std::string_view::npos) return true;
  for (unsigned char third = 0x80; third <= 0x8A; ++third) {
    char seq[3] = {'\xE2', '\x80', static_cast<char>(third)};
    if (s.find(std::string_view(seq, 3)) != std::string_view::npos) return true;
  }
  return false;
}

std::string encode(std::string_view s, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || set.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 1;  // path starts with "/"
  bool trailing = false;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    std::string lowered = lower(std::string(seg));
    bool last = next == path.size();
    if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      trailing = last;
    } else if (lowered == "." || lowered == "%2e") {
      trailing = last;
    } else {
      segments.push_back(seg);
      trailing = false;
    }
    i = next + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

// Splits "authority/path?query#fragment" (after "//") into the URL's parts.
bool parse_after_slashes(std::string_view rest, Url& url) {
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = encode(authority.substr(0, at), " \"#<>?`{}/:;=@[\\]^|");
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (!host.starts_with('[')) {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
      std::size_t digits = port.find_first_not_of('0');
      std::string_view value = digits == std::string_view::npos ? "0" : port.substr(digits);
      if (!port.empty()) {
        if (value.size() > 5 || std::stoul(std::string(value)) > 65535) return false;
        std::string p(value);
        if (!((url.scheme == "http" && p == "80") || (url.scheme == "https" && p == "443"))) url.port = p;
      }
    }
  }
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Internationalised and percent-encoded hosts need a domain-to-ASCII step: not joined.
    if (u >= 0x80 || c == '%' || c == '<' || c == '>' || c == '^' || c == '|' || c == ' ') return false;
  }
  url.host = lower(std::string(host));
  std::size_t q = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, q);
  url.path = remove_dot_segments(path.empty() ? std::string_view("/") : path);
  if (q != std::string_view::npos) {
    std::string_view tail = rest.substr(q);
    if (tail.starts_with('?')) {
      std::size_t hash = tail.find('#');
      url.has_query = true;
      url.query =
          std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
      tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
    }
    if (tail.starts_with('#')) {
      url.has_fragment = true;
      url.fragment = std::string(tail.substr(1));
    }
  }
  return true;
}

std::string serialise(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.userinfo.empty()) out += url.userinfo + "@";
  out += url.host;
  if (!url.port.empty()) out += ":" + url.port;
  out += encode(url.path, " \"#<>?`{}");
  if (url.has_query) out += "?" + encode(url.query, " \"#<>'");
  if (url.has_fragment) out += "#" + encode(url.fragment, " \"<>`");
  return out;
}

}  // namespace

std::optional<std::string> join_uri(std::string_view base_text, std::string_view relative_text) {
  std::string_view u = trim_white(relative_text);
  std::string_view b = trim_white(base_text);
  if (u.empty() || b.size() > 8192) return std::nullopt;
  if (starts_with_scheme(u)) return std::nullopt;
  std::size_t sep = b.find("://");
  if (sep == std::string_view::npos || sep + 3 >= b.size() || b[sep + 3] == '/' || b[sep + 3] == '\\')
    return std::nullopt;
  if (has_control_or_space(u) || has_control_or_space(b)) return std::nullopt;
  if (!starts_with_scheme(b)) return std::nullopt;
  std::string base_str(b), rel(u);
  std::replace(base_str.begin(), base_str.end(), '\\', '/');
  std::replace(rel.begin(), rel.end(), '\\', '/');
  Url base;
  base.scheme = lower(base_str.substr(0, sep));
  if (base.scheme != "http" && base.scheme != "https") return std::nullopt;
  if (!parse_after_slashes(std::string_view(base_str).substr(sep + 3), base)) return std::nullopt;

  Url out;
  out.scheme = base.scheme;
  if (rel.starts_with("//")) {
    if (!parse_after_slashes(std::string_view(rel).substr(2), out)) return std::nullopt;
    return serialise(out);
  }
  out.userinfo = base.userinfo;
  out.host = base.host;
  out.port = base.port;
  std::string_view r = rel;
  std::size_t q = r.find_first_of("?#");
  std::string_view path = r.substr(0, q);
  std::string_view tail = q == std::string_view::npos ? std::string_view() : r.substr(q);
  if (path.empty()) {
    out.path = base.path;
    if (!tail.starts_with('?')) {
      out.has_query = base.has_query;
      out.query = base.query;
    }
  } else if (path.starts_with('/')) {
    out.path = remove_dot_segments(path);
  } else {
    std::string merged = base.path.substr(0, base.path.rfind('/') + 1) + std::string(path);
    out.path = remove_dot_segments(merged);
  }
  if (tail.starts_with('?')) {
    std::size_t hash = tail.find('#');
    out.has_query = true;
    out.query =
        std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
  }
  if (tail.starts_with('#')) {
    out.has_fragment = true;
    out.fragment = std::string(tail.substr(1));
  }
  return serialise(out);
}

}  // namespace tarvel::inspect
