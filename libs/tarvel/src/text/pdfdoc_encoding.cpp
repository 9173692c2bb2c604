#include "tarvel/text/pdfdoc_encoding.hpp"

namespace tarvel {
namespace {

// 0x18 to 0x1F: spacing accents.
constexpr char32_t kLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};

// 0x80 to 0xA0; 0x9F is undefined in the encoding and decodes to U+FFFD.
constexpr char32_t kHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC,
};

}  // namespace

char32_t pdfdoc_decode_byte(std::uint8_t byte) {
  if (byte >= 0x18 && byte <= 0x1F) return kLow[byte - 0x18];
  if (byte >= 0x80 && byte <= 0xA0) return kHigh[byte - 0x80];
  return byte;
}

std::optional<std::uint8_t> encode_pdfdoc_char(char32_t c) {
  if (c <= 0x17 || (c >= 0x20 && c <= 0x7F) || (c >= 0xA1 && c <= 0xFF)) return static_cast<std::uint8_t>(c);
  if (c < 0x100) return std::nullopt;  // 0x18-0x1F and 0x80-0xA0 are taken by other characters
  for (std::uint8_t i = 0; i < 8; ++i) {
    if (kLow[i] == c) return static_cast<std::uint8_t>(0x18 + i);
  }
  for (std::uint8_t i = 0; i < 33; ++i) {
    if (i == 0x1F) continue;  // the undefined 0x9F
    if (kHigh[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace tarvel
