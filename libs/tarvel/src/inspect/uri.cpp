// Joining a link's relative URI to the document's base URI. The checks before the join
// (trimming, no scheme on the link, an authority on the base, no control characters or
// white space) are the inspection's own; the parse and the join are the URL Standard's,
// through the application's one URL parser. Only http and https bases with a host take
// part; anything else keeps the URI as the file gives it.

#include <string>

#include "quilo/base/url.hpp"
#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  auto base = quilo::base::parse_url(b);
  if (!base || (base->scheme() != "http" && base->scheme() != "https") || !base->has_host())
    return std::nullopt;
  auto joined = quilo::base::parse_url(u, &*base);
  if (!joined || joined->scheme() != base->scheme() || !joined->has_host()) return std::nullopt;
  return joined->href();
}

}  // namespace tarvel::inspect
