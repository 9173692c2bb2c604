#include "quilo/base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <climits>
#include <cstring>

namespace quilo::text {

namespace {

bool is_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the run of ASCII bytes at the start, eight bytes at a time.
std::size_t ascii_prefix(std::string_view bytes) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// ICU counts in int32_t and case mapping may triple a text's length, so longer texts go to
// ICU in pieces. Each piece ends before a code point that `cut_before` accepts when one lies in
// its last quarter, so the operation gives what it would give on the whole text.
constexpr std::size_t kIcuPiece = std::size_t{1} << 28;

template <class Cut, class Each>
void in_pieces(std::string_view text, Cut cut_before, Each each) {
  while (text.size() > kIcuPiece) {
    // A byte that is not a continuation byte always starts a code point or an ill-formed
    // sequence, so cutting before one keeps the decoding of both sides.
    std::size_t cut = kIcuPiece;
    if (is_continuation(text[cut])) {
      std::size_t lead = cut;
      while (lead > cut - 3 && is_continuation(text[lead])) --lead;
      // Four continuation bytes in a row: the last one belongs to no sequence.
      if (!is_continuation(text[lead])) cut = lead;
    }
    for (std::size_t at = cut; at > kIcuPiece / 4 * 3; --at) {
      if (is_continuation(text[at])) continue;
      if (cut_before(decode_at(text, at).value)) {
        cut = at;
        break;
      }
    }
    each(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  each(text);
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : code_points(text)) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

void append_from_utf16(std::string& out, const char16_t* units, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
}

// Runs an ICU UTF-16 transform (preflighting when the first guess is short) and appends the
// result; on an ICU failure the input piece is kept as it is, made well-formed.
template <class Transform>
void append_transformed(std::string& out, std::string_view piece, Transform transform) {
  const std::u16string source = to_utf16(piece);
  const auto source_length = static_cast<int32_t>(source.size());
  std::u16string result(source.size() + source.size() / 2 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      transform(result.data(), static_cast<int32_t>(result.size()), source.data(), source_length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    result.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = transform(result.data(), length, source.data(), source_length, &status);
  }
  if (U_FAILURE(status)) {
    out += to_valid_utf8(piece);
    return;
  }
  append_from_utf16(out, result.data(), length);
}

bool ascii_only(std::string_view text) noexcept { return ascii_prefix(text) == text.size(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Final sigma looks only at the cased letters around it, which white space separates.
bool case_cut(char32_t c) { return is_white_space(c); }

}  // namespace

namespace detail {

Decoded decode_non_ascii(std::string_view bytes, std::size_t at) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char lead = s[at];
  std::uint8_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;       // shorter forms are overlong
    else if (lead == 0xED) hi = 0x9F;  // above are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;       // overlong
    else if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::uint8_t size = 1;
  for (std::uint8_t k = 0; k < need; ++k) {
    const std::size_t i = at + size;
    if (i >= bytes.size() || s[i] < lo || s[i] > hi) return {kReplacementCharacter, size, false};
    c = (c << 6) | (s[i] & 0x3F);
    ++size;
    lo = 0x80;
    hi = 0xBF;
  }
  return {c, size, true};
}

bool white_space_beyond_ascii(char32_t c) noexcept {
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool alphabetic_beyond_ascii(char32_t c) noexcept {
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool uppercase_beyond_ascii(char32_t c) noexcept {
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool numeric_beyond_ascii(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool bidi_nonspacing_mark_beyond_ascii(char32_t c) noexcept {
  return c <= 0x10FFFF && u_charDirection(static_cast<UChar32>(c)) == U_DIR_NON_SPACING_MARK;
}

}  // namespace detail

// ---- decoding ----

std::string Utf8Error::message() const { return fmt::format("ill-formed UTF-8 at byte {}", offset); }

std::expected<std::u32string, Utf8Error> decode_utf8_strict(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (auto it = code_points(bytes).begin(), end = code_points(bytes).end(); it != end; ++it) {
    if (!it.valid()) return std::unexpected(Utf8Error{it.offset()});
    out.push_back(*it);
  }
  return out;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (char32_t c : code_points(bytes)) out.push_back(c);
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = ascii_prefix(bytes);
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.size;
    i += ascii_prefix(bytes.substr(i));
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t kept = 0;  // start of the well-formed run not yet copied
  std::size_t i = ascii_prefix(bytes);
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) {
      out.append(bytes.substr(kept, i - kept));
      out += "\xEF\xBF\xBD";
      kept = i + d.size;
    }
    i += d.size;
  }
  out.append(bytes.substr(kept));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char seq[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 2);
  } else if (cp < 0x10000) {
    const char seq[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 3);
  } else {
    const char seq[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                         static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(seq, 4);
  }
}

std::size_t count_code_points(std::string_view bytes) noexcept {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_prefix(bytes.substr(i));
    count += ascii;
    i += ascii;
    if (i == bytes.size()) break;
    i += decode_at(bytes, i).size;
    ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view bytes, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < bytes.size(); ++k) i += decode_at(bytes, i).size;
  return bytes.substr(0, i);
}

// ---- case and normalisation ----

std::string to_lower(std::string_view text) {
  if (ascii_only(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  in_pieces(text, case_cut, [&](std::string_view piece) {
    append_transformed(out, piece,
                       [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
                         return u_strToLower(dst, cap, src, len, "", st);
                       });
  });
  return out;
}

std::string fold_case(std::string_view text) {
  if (ascii_only(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  // Default folding has no context, so any code point is a place to cut.
  in_pieces(
      text, [](char32_t) { return true; },
      [&](std::string_view piece) {
        append_transformed(out, piece,
                           [](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
                             return u_strFoldCase(dst, cap, src, len, U_FOLD_CASE_DEFAULT, st);
                           });
      });
  return out;
}

std::string normalize(std::string_view text, NormalForm form) {
  // Every form leaves ASCII as it is.
  if (ascii_only(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::Nfc: normalizer = unorm2_getNFCInstance(&status); break;
    case NormalForm::Nfd: normalizer = unorm2_getNFDInstance(&status); break;
    case NormalForm::Nfkc: normalizer = unorm2_getNFKCInstance(&status); break;
    case NormalForm::Nfkd: normalizer = unorm2_getNFKDInstance(&status); break;
  }
  if (U_FAILURE(status) || normalizer == nullptr) return to_valid_utf8(text);
  std::string out;
  out.reserve(text.size());
  in_pieces(
      text, [&](char32_t c) { return unorm2_hasBoundaryBefore(normalizer, static_cast<UChar32>(c)) != 0; },
      [&](std::string_view piece) {
        append_transformed(out, piece,
                           [&](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
                             return unorm2_normalize(normalizer, src, len, dst, cap, st);
                           });
      });
  return out;
}

// ---- white space ----

std::optional<std::uint64_t> parse_plain_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!d.valid || !is_white_space(d.value)) break;
    start += d.size;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last code point starts at the nearest byte that is not a continuation byte; if the
    // sequence there does not end exactly at `end`, the text ends in ill-formed bytes.
    std::size_t at = end - 1;
    while (at > start && is_continuation(text[at]) && end - at < 4) --at;
    const Decoded d = decode_at(text, at);
    if (!d.valid || at + d.size != end || !is_white_space(d.value)) break;
    end = at;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) noexcept {
  for (auto it = code_points(text).begin(), end = code_points(text).end(); it != end; ++it)
    if (!it.valid() || !is_white_space(*it)) return false;
  return true;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (auto it = code_points(text).begin(), end = code_points(text).end(); it != end; ++it) {
    if (!it.valid() || !is_white_space(*it)) continue;
    if (it.offset() > start) out.push_back(text.substr(start, it.offset() - start));
    start = it.offset() + it.size();
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// ---- legacy encodings ----

std::string decode_mac_roman(std::string_view bytes) {
  // The upper half of Mac OS Roman (0x80 to 0xFF); the lower half is ASCII.
  static constexpr std::array<char16_t, 128> kHigh = {
      0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
      0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
      0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
      0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
      0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
      0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
      0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
      0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
      0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
      0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
  };
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) out.push_back(ch);
    else append_utf8(out, kHigh[b - 0x80]);
  }
  return out;
}

}  // namespace quilo::text
