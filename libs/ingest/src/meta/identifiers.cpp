#include "quilo/ingest/meta/identifiers.hpp"

#include <algorithm>

#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kFailure = "identifier pattern";

const Regex& doi_pattern() {
  static const Regex re(R"((?i)\b(10\.\d{4,9}/[^\s"<>]+))", kFailure);
  return re;
}
const Regex& arxiv_pattern() {
  static const Regex re(
      R"((?i)\barxiv\s*[:.]?\s*(?:abs/)?(\d{4}\.\d{4,5}|[a-z][a-z\-]+(?:\.[a-z]{2})?/\d{7})(?:v\d+)?\b)",
      kFailure);
  return re;
}
const Regex& arxiv_url_pattern() {
  static const Regex re(R"((?i)arxiv\.org/(?:abs|pdf)/(\d{4}\.\d{4,5}|[a-z][a-z\-]+(?:\.[a-z]{2})?/\d{7}))",
                        kFailure);
  return re;
}
// The leading \s* may run over line breaks, so a match can begin on a blank line above the
// heading: the cut is made there, which loses nothing of the text above.
const Regex& references_pattern() {
  static const Regex re(R"((?im)^\s*((\d+|[IVX]+)\.?\s+)?(references|bibliography)\s*$)", kFailure);
  return re;
}

bool ends_with_any(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.back()) != std::string_view::npos;
}

}  // namespace

std::string_view front_text(std::string_view text) {
  if (auto m = references_pattern().find(text)) return text.substr(0, m->start());
  return text;
}

std::optional<std::string> find_doi(std::string_view text) {
  std::string_view front = front_text(text);
  for (const Match& m : doi_pattern().find_all(front)) {
    std::string_view c = m.str(front, 1);
    while (ends_with_any(c, ".,;:']}")) c.remove_suffix(1);
    while (!c.empty() && c.back() == ')' &&
           std::count(c.begin(), c.end(), '(') < std::count(c.begin(), c.end(), ')')) {
      c.remove_suffix(1);
      while (ends_with_any(c, ",.;")) c.remove_suffix(1);
    }
    std::size_t slash = c.find('/');
    std::size_t alnum = 0;
    for (char ch : c.substr(slash + 1))
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) ++alnum;
    if (alnum < 2) continue;
    return text::to_lower(c);
  }
  return std::nullopt;
}

std::optional<std::string> find_arxiv_id(std::string_view text) {
  std::string_view front = front_text(text);
  if (auto m = arxiv_pattern().find(front)) return std::string(m->str(front, 1));
  if (auto m = arxiv_url_pattern().find(front)) return std::string(m->str(front, 1));
  return std::nullopt;
}

}  // namespace quilo::ingest::meta
