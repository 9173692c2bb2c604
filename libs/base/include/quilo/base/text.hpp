#pragma once
// Unicode text held as UTF-8: validating decoding, character properties, case mapping,
// normalisation and white space, backed by ICU.
//
// Ill-formed UTF-8 has one policy everywhere: each maximal subpart (the longest start of a
// well-formed sequence, or a single byte that starts none) reads as one U+FFFD. So overlong
// forms, surrogates, values past U+10FFFF, stray continuation bytes and cut-short sequences
// never come out as code points. Functions that only look for white space (trim, split,
// collapse) treat such bytes as ordinary text and copy them unchanged.
//
// ASCII takes inline paths: the PDF text layout asks about every glyph.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// ---- decoding ----

// One step of decoding.
struct Decoded {
  char32_t value = 0;     // the code point, or U+FFFD for an ill-formed sequence
  std::uint8_t size = 0;  // bytes consumed: 1 to 4
  bool valid = false;
};

namespace detail {
Decoded decode_non_ascii(std::string_view bytes, std::size_t at) noexcept;
bool white_space_beyond_ascii(char32_t c) noexcept;
bool alphabetic_beyond_ascii(char32_t c) noexcept;
bool uppercase_beyond_ascii(char32_t c) noexcept;
bool numeric_beyond_ascii(char32_t c) noexcept;
bool bidi_nonspacing_mark_beyond_ascii(char32_t c) noexcept;
}  // namespace detail

// Decodes the sequence that starts at bytes[at]; `at` must be below bytes.size().
inline Decoded decode_at(std::string_view bytes, std::size_t at) noexcept {
  const auto b = static_cast<unsigned char>(bytes[at]);
  if (b < 0x80) return {b, 1, true};
  return detail::decode_non_ascii(bytes, at);
}

// The code points of UTF-8 text, for range-for: `for (char32_t c : code_points(s))`. The
// iterator also tells where each one starts, how many bytes it took and whether it was valid.
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char32_t;

    iterator() = default;
    char32_t operator*() const noexcept { return current_.value; }
    iterator& operator++() noexcept {
      at_ += current_.size;
      load();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }

    std::size_t offset() const noexcept { return at_; }
    std::size_t size() const noexcept { return current_.size; }
    bool valid() const noexcept { return current_.valid; }

   private:
    friend class CodePoints;
    iterator(std::string_view bytes, std::size_t at) noexcept : bytes_(bytes), at_(at) { load(); }
    void load() noexcept {
      if (at_ < bytes_.size()) current_ = decode_at(bytes_, at_);
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    Decoded current_;
  };

  explicit CodePoints(std::string_view bytes) noexcept : bytes_(bytes) {}
  iterator begin() const noexcept { return iterator(bytes_, 0); }
  iterator end() const noexcept { return iterator(bytes_, bytes_.size()); }

 private:
  std::string_view bytes_;
};

inline CodePoints code_points(std::string_view bytes) noexcept { return CodePoints(bytes); }

// Where strict decoding stopped.
struct Utf8Error {
  std::size_t offset = 0;  // byte offset of the first ill-formed sequence
  std::string message() const;
};

// The code points, or the place of the first ill-formed sequence.
[[nodiscard]] std::expected<std::u32string, Utf8Error> decode_utf8_strict(std::string_view bytes);
// The code points, each ill-formed sequence giving U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;
// The text with each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of one code point (a surrogate or anything past U+10FFFF becomes
// U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// The number of code points, an ill-formed sequence counting as one.
std::size_t count_code_points(std::string_view bytes) noexcept;
// The first `n` code points (the whole text when it has fewer); never cuts a sequence.
std::string_view first_code_points(std::string_view bytes, std::size_t n) noexcept;

// ---- character properties ----

// Unicode White_Space (not the zero-width or format characters that look like space, such as
// U+200B or U+180E).
inline bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return detail::white_space_beyond_ascii(c);
}
// Unicode Alphabetic.
inline bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return detail::alphabetic_beyond_ascii(c);
}
// Unicode Uppercase.
inline bool is_uppercase(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return detail::uppercase_beyond_ascii(c);
}
// General category Number: decimal digits, letter numbers (Roman numerals) and other
// numbers (superscripts, fractions, circled digits).
inline bool is_numeric(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  return detail::numeric_beyond_ascii(c);
}
// Bidi class NSM: combining marks that take the direction of the character before them.
inline bool is_bidi_nonspacing_mark(char32_t c) noexcept {
  return c >= 0x80 && detail::bidi_nonspacing_mark_beyond_ascii(c);
}

// ---- case and normalisation ----
// Ill-formed input is read as U+FFFD first; the results are well-formed UTF-8.

// Full lower-casing without a language (so "I" gives "i" and a final capital sigma gives
// "ς").
std::string to_lower(std::string_view text);
// Full default case folding, for comparing without case ("Straße" and "STRASSE" fold alike).
std::string fold_case(std::string_view text);

enum class NormalForm : std::uint8_t { Nfc, Nfd, Nfkc, Nfkd };
std::string normalize(std::string_view text, NormalForm form);

// ---- numbers ----

// ASCII digits with one optional leading "+", within 64 bits; none for anything else (signs,
// spaces, an empty text, an overflow).
[[nodiscard]] std::optional<std::uint64_t> parse_plain_u64(std::string_view text) noexcept;

// ---- white space ----

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;
// Whether the text holds nothing but Unicode white space (an empty text included).
bool is_blank(std::string_view text) noexcept;
// Each run of Unicode white space becomes one space, and the ends are trimmed.
std::string collapse_white_space(std::string_view text);
// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// ---- legacy encodings ----

// UTF-8 of Mac OS Roman bytes (as in the Macintosh names of font files).
std::string decode_mac_roman(std::string_view bytes);

}  // namespace quilo::text
