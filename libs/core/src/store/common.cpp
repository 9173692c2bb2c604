#include "common.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <iterator>

namespace quilo::core::store_detail {

CoreError source_not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("source {}", id));
}

CoreError map_unique(CoreError err, std::string_view conflict_text) {
  if (err.kind == CoreErrorKind::Database && err.is_constraint("UNIQUE"))
    return CoreError::conflict(std::string(conflict_text));
  return err;
}

CoreError map_missing_source(CoreError err, std::string_view source_id) {
  if (err.kind == CoreErrorKind::Database && err.is_constraint("FOREIGN KEY"))
    return source_not_found(source_id);
  return err;
}

namespace {

// Length of the UTF-8 sequence at `i` and its scalar value, or 0 when malformed.
std::size_t next_cp(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, i, cp);
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, i, cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, i, cp);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string collapse_ws(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, i, cp);
    if (len == 0) {
      // Malformed bytes are not white space: keep them as they are.
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (is_white_space(cp)) {
      pending_space = true;
    } else {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view trim_ws(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = next_cp(text, i, cp);
    std::size_t step = len == 0 ? 1 : len;
    if (len == 0 || !is_white_space(cp)) end = i + step;
    i += step;
  }
  return text.substr(start, end - start);
}

namespace {

struct Range {
  char32_t first;
  char32_t last;
};
struct CaseMap {
  char32_t from;
  char32_t to;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) noexcept {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

char32_t simple_lower(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), cp,
                             [](const CaseMap& m, char32_t c) { return m.from < c; });
  return (it != std::end(kLower) && it->from == cp) ? it->to : cp;
}

bool is_cased(char32_t cp) noexcept { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) noexcept { return in_ranges(kCaseIgnorable, cp); }

}  // namespace

bool is_alphabetic(char32_t cp) noexcept { return in_ranges(kAlphabetic, cp); }
bool is_uppercase(char32_t cp) noexcept { return in_ranges(kUppercase, cp); }
bool is_numeric(char32_t cp) noexcept { return in_ranges(kNumeric, cp); }

std::string to_lower(std::string_view text) {
  auto cps = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x130) {  // the one unconditional mapping to two characters
      append_utf8(out, 0x69);
      append_utf8(out, 0x307);
      continue;
    }
    if (cp == 0x3A3) {
      // Final sigma: after a cased letter and not before one (case-ignorables skipped).
      bool before = false;
      for (std::size_t k = i; k-- > 0;) {
        if (is_case_ignorable(cps[k])) continue;
        before = is_cased(cps[k]);
        break;
      }
      bool after = false;
      for (std::size_t k = i + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        after = is_cased(cps[k]);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, simple_lower(cp));
  }
  return out;
}

bool is_cjk(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) ||
         (cp >= 0xFF66 && cp <= 0xFF9F) || (cp >= 0x1100 && cp <= 0x11FF) ||
         (cp >= 0x3130 && cp <= 0x318F) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

}  // namespace quilo::core::store_detail
