#include "common.hpp"

#include "../db/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace quilo::core::store_detail {

CoreError source_not_found(std::string_view id) { return CoreError::not_found(fmt::format("source {}", id)); }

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
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string collapse_ws(std::string_view text) { return db_text::collapse_white_space(text); }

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

bool is_alphabetic(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}
bool is_uppercase(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE);
}
bool is_numeric(char32_t cp) noexcept {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string to_lower(std::string_view text) {
  // ICU's full case mapping (final sigma included) works on UTF-16.
  std::u16string src;
  src.reserve(text.size());
  for (char32_t cp : decode_utf8(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      src.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      src.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      src.push_back(static_cast<char16_t>(cp));
    }
  }
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                           static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(dst.data(), n, src.data(), static_cast<int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = dst[static_cast<std::size_t>(i)];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      char32_t lo = dst[static_cast<std::size_t>(i + 1)];
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_cjk(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) ||
         (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0xFF66 && cp <= 0xFF9F) || (cp >= 0x1100 && cp <= 0x11FF) ||
         (cp >= 0x3130 && cp <= 0x318F) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

}  // namespace quilo::core::store_detail
