#include "tarvel/text/text_string.hpp"

#include <cstring>

#include "tarvel/text/pdfdoc_encoding.hpp"

namespace tarvel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kByteOrderMark = 0xFEFF;

// Reads one UTF-8 sequence at bytes[i]. Gives the character and advances i past it, or gives
// nothing and advances i past the maximal invalid subpart (at least one byte).
bool next_utf8(std::span<const std::uint8_t> bytes, std::size_t& i, char32_t& out) {
  const std::uint8_t b0 = bytes[i];
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  ++i;
  for (std::size_t k = 0; k < need; ++k) {
    if (i >= bytes.size() || bytes[i] < lo || bytes[i] > hi) return false;
    c = (c << 6) | (bytes[i] & 0x3F);
    ++i;
    lo = 0x80;
    hi = 0xBF;
  }
  out = c;
  return true;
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
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) sink.put(next_utf8(bytes, i, c) ? c : kReplacement);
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

bool is_valid_utf8(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) {
    if (!next_utf8(bytes, i, c)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) append_utf8(out, next_utf8(bytes, i, c) ? c : kReplacement);
  return out;
}

std::string decode_text_string(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16be(bytes.subspan(2));
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return decode_utf8(bytes.subspan(3));
  }
  if (has_high_byte(bytes) &&
      is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return decode_utf8(bytes);
  Sink sink;
  for (const std::uint8_t b : bytes) sink.put(pdfdoc_decode_byte(b));
  return sink.take();
}

std::string decode_text_string(std::string_view bytes) {
  return decode_text_string(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tarvel
