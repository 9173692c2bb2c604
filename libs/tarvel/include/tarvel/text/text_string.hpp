#pragma once
// Decoding of PDF text strings (UTF-16BE or UTF-8 with a byte order mark, or PDFDocEncoding).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quilo/base/text.hpp"

namespace tarvel {

// The UTF-8 text of a PDF text string. Never fails: undecodable pieces become U+FFFD, and byte
// order marks at the start of the decoded text are dropped.
std::string decode_text_string(std::span<const std::uint8_t> bytes);
std::string decode_text_string(std::string_view bytes);

// The big-endian 16-bit unit held by two bytes.
constexpr std::uint16_t read_be_u16(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(high << 8 | low);
}

// UTF-8 of UTF-16BE text: surrogate pairs are joined, unpaired surrogates become U+FFFD, a trailing
// odd byte is ignored and byte order marks at the start are dropped.
std::string decode_utf16be(std::span<const std::uint8_t> bytes);

// Lossy UTF-8: valid sequences are kept, each maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Whether the bytes are well-formed UTF-8; the UTF-8 form of a code point (surrogates and
// values above U+10FFFF give U+FFFD).
using quilo::text::append_utf8;
using quilo::text::is_valid_utf8;

}  // namespace tarvel
