// Quotations before citation markers and their check against passages.

#include "quilo/core/cite/quotes.hpp"

#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view trim_end_ws(std::string_view s) {
  std::string_view kept = text::trim_white_space(s);
  if (kept.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(kept.data() - s.data()) + kept.size());
}

bool is_ascii_punctuation(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Splits every piece at every occurrence of `mark`.
std::vector<std::string_view> split_all(const std::vector<std::string_view>& pieces, std::string_view mark) {
  std::vector<std::string_view> out;
  for (std::string_view piece : pieces) {
    while (true) {
      std::size_t at = piece.find(mark);
      out.push_back(piece.substr(0, at));
      if (at == std::string_view::npos) break;
      piece.remove_prefix(at + mark.size());
    }
  }
  return out;
}

std::string remove_all(std::string_view s, std::string_view mark) {
  std::string out;
  out.reserve(s.size());
  while (true) {
    std::size_t at = s.find(mark);
    out.append(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + mark.size());
  }
  return out;
}

}  // namespace

std::optional<std::string> find_quoted_text(std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  while (end > 0 && end < text.size() && is_continuation(text[end])) --end;  // never inside a character
  std::string_view before = trim_end_ws(text.substr(0, end));

  // The starts of the last four characters, last first.
  std::size_t close = std::string_view::npos;
  std::size_t close_size = 0;
  std::size_t at = before.size();
  for (int seen = 0; seen < 4 && at > 0; ++seen) {
    std::size_t start = at - 1;
    while (start > 0 && is_continuation(before[start])) --start;
    char32_t c = text::decode_at(before, start).value;
    if (c == U'"' || c == U'\u201D') {
      close = start;
      close_size = at - start;
      break;
    }
    at = start;
  }
  if (close == std::string_view::npos) return std::nullopt;
  for (char32_t c : text::code_points(before.substr(close + close_size)))
    if (text::is_alphabetic(c) || text::is_numeric(c)) return std::nullopt;

  std::size_t open = std::string_view::npos;
  std::size_t open_size = 0;
  for (auto it = text::code_points(before.substr(0, close)).begin(); it.offset() < close; ++it)
    if (*it == U'"' || *it == U'\u201C') {
      open = it.offset();
      open_size = it.size();
    }
  if (open == std::string_view::npos) return std::nullopt;

  std::string_view quoted = text::trim_white_space(before.substr(open + open_size, close - open - open_size));
  if (quoted.size() > kMaxQuotationBytes || text::split_white_space(quoted).size() < 3) return std::nullopt;
  return std::string(quoted);
}

bool quote_matches_passage(std::string_view quotation, std::string_view passage) {
  std::string haystack = normalize_for_quote(passage);
  std::vector<std::string_view> pieces{quotation};
  for (std::string_view mark : {"\u2026", "...", "[", "]"}) pieces = split_all(pieces, mark);
  std::size_t from = 0;
  for (std::string_view piece : pieces) {
    std::string fragment = normalize_for_quote(piece);
    if (fragment.empty()) continue;
    std::size_t at = haystack.find(fragment, from);
    if (at == std::string::npos) return false;
    from = at + fragment.size();
  }
  return true;
}

std::string normalize_for_quote(std::string_view input) {
  std::string joined = remove_all(remove_all(input, "-\n"), "\u00AD");
  std::string out;
  out.reserve(joined.size());
  for (char32_t c : text::code_points(joined)) {
    switch (c) {
      case U'\u2018':
      case U'\u2019':
      case U'\u201A': out += '\''; continue;
      case U'\u201C':
      case U'\u201D':
      case U'\u201E':
      case U'\u00AB':
      case U'\u00BB': out += '"'; continue;
      case U'\u2013':
      case U'\u2014':
      case U'\u2212': out += '-'; continue;
      default: break;
    }
    if (text::is_white_space(c)) {
      if (!out.empty() && out.back() == ' ') continue;
      out += ' ';
    } else if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (text::is_alphabetic(c)) {
      // Each letter alone, so that no context (such as a final sigma) depends on where a
      // fragment was cut.
      std::string one;
      text::append_utf8(one, c);
      out += text::to_lower(one);
    } else {
      text::append_utf8(out, c);
    }
  }
  std::string_view s = text::trim_white_space(out);
  while (!s.empty() && is_ascii_punctuation(s.front()) && s.front() != '%' && s.front() != '\'')
    s.remove_prefix(1);
  while (!s.empty() && is_ascii_punctuation(s.back()) && s.back() != '%' && s.back() != '\'')
    s.remove_suffix(1);
  return std::string(text::trim_white_space(s));
}

}  // namespace quilo::core
