#pragma once
// PDFDocEncoding, the single-byte encoding of PDF text strings without a byte order mark.

#include <cstdint>
#include <optional>

namespace tarvel {

// The character a PDFDocEncoding byte stands for; 0x9F, which the encoding leaves undefined, gives
// U+FFFD.
char32_t pdfdoc_decode_byte(std::uint8_t byte);

// The PDFDocEncoding byte of a character, or nothing when the encoding has none. Used to turn a
// password into the bytes that revisions 2 to 4 of the standard security handler hash.
[[nodiscard]] std::optional<std::uint8_t> encode_pdfdoc_char(char32_t c);

}  // namespace tarvel
