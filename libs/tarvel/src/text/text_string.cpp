#include "tarvel/text/text_string.hpp"

#include <cstring>

#include "tarvel/text/pdfdoc_encoding.hpp"

namespace tarvel {
namespace {

constexpr char32_t kReplacement = quilo::text::kReplacementCharacter;
constexpr char32_t kByteOrderMark = 0xFEFF;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether any byte is 0x80 or above: eight bytes at a time, sixty-four for longer strings.
bool has_high_byte(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  if (bytes.size() > 63) {
    for (; i + 64 <= bytes.size(); i += 64) {
      std::uint64_t words[8];
      std::memcpy(words, bytes.data() + i, 64);
      std::uint64_t any = 0;
      for (const std::uint64_t w : words) any |= w;
      if ((any & kHigh) != 0) return true;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & kHigh) != 0) return true;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x80) return true;
  }
  return false;
}

// Appends characters, dropping byte order marks until the first other character.
class Sink {
 public:
  void put(char32_t c) {
    if (leading_ && c == kByteOrderMark) return;
    leading_ = false;
    append_utf8(out_, c);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool leading_ = true;
};

std::string decode_utf8(std::span<const std::uint8_t> bytes) {
  Sink sink;
  for (const char32_t c : quilo::text::code_points(as_chars(bytes))) sink.put(c);
  return sink.take();
}

}  // namespace

std::string decode_utf16be(std::span<const std::uint8_t> bytes) {
  Sink sink;
  const std::size_t units = bytes.size() / 2;
  std::size_t u = 0;
  while (u < units) {
    const char32_t unit = read_be_u16(bytes[2 * u], bytes[2 * u + 1]);
    ++u;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (u < units) {
        const char32_t low = read_be_u16(bytes[2 * u], bytes[2 * u + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          ++u;
          sink.put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      sink.put(kReplacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      sink.put(kReplacement);
    } else {
      sink.put(unit);
    }
  }
  return sink.take();
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return quilo::text::to_valid_utf8(as_chars(bytes));
}

std::string decode_text_string(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16be(bytes.subspan(2));
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return decode_utf8(bytes.subspan(3));
  }
  if (has_high_byte(bytes) && is_valid_utf8(as_chars(bytes))) return decode_utf8(bytes);
  Sink sink;
  for (const std::uint8_t b : bytes) sink.put(pdfdoc_decode_byte(b));
  return sink.take();
}

std::string decode_text_string(std::string_view bytes) {
  return decode_text_string(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tarvel
