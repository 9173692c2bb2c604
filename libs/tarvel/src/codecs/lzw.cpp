// LZWDecode: variable-width codes of 9 to 12 bits, most significant bit first.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tarvel/codecs/decoders.hpp"

namespace tarvel {
namespace {

constexpr const char* kLzw = "LZWDecode";
constexpr unsigned kClear = 256;
constexpr unsigned kEnd = 257;
constexpr unsigned kFirstFree = 258;
constexpr unsigned kTableSize = 4096;

// One table entry: its string is the prefix entry's string followed by `last`.
struct Entry {
  std::uint16_t prefix = 0;
  std::uint8_t last = 0;
  std::uint8_t first = 0;
  std::uint32_t length = 0;
};

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  [[nodiscard]] std::uint64_t remaining() const { return data_.size() * 8 - pos_; }
  unsigned read(unsigned width) {
    unsigned v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const std::uint8_t byte = data_[pos_ >> 3];
      v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
      ++pos_;
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

unsigned width_for(unsigned next, bool early) {
  const unsigned n = next + (early ? 1 : 0);
  if (n < 512) return 9;
  if (n < 1024) return 10;
  if (n < 2048) return 11;
  return 12;
}

}  // namespace

DecodeResult lzw_decode(std::span<const std::uint8_t> input, std::uint64_t limit, std::int64_t early_change) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  const bool early = early_change != 0;
  std::array<Entry, kTableSize> table{};
  for (unsigned i = 0; i < 256; ++i) {
    table[i] = Entry{0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 1};
  }
  std::vector<std::uint8_t> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * static_cast<std::uint64_t>(input.size()))));

  BitReader bits(input);
  unsigned next = kFirstFree;
  unsigned width = 9;
  int prev = -1;
  while (bits.remaining() >= width) {
    const unsigned code = bits.read(width);
    if (code == kClear) {
      next = kFirstFree;
      width = 9;
      prev = -1;
      continue;
    }
    if (code == kEnd) break;
    if (prev < 0) {
      if (code >= 256) {
        return std::unexpected(DecodeFailure{
            std::move(out), CodecError::corrupt(kLzw, fmt::format("code {} before any table entry", code))});
      }
    } else {
      if (code > next) {
        return std::unexpected(DecodeFailure{
            std::move(out),
            CodecError::corrupt(kLzw, fmt::format("code {} not in table (next {})", code, next))});
      }
      if (next < kTableSize) {
        const Entry& p = table[static_cast<unsigned>(prev)];
        // For code == next the new entry is the previous string plus its own first byte, which is
        // also the string the code stands for.
        const std::uint8_t first_of_code = code == next ? p.first : table[code].first;
        table[next] = Entry{static_cast<std::uint16_t>(prev), first_of_code, p.first, p.length + 1};
        ++next;
      }
    }
    const Entry& e = table[code];
    if (out.size() + e.length > limit) {
      return std::unexpected(DecodeFailure{{}, CodecError::limit_exceeded(limit)});
    }
    // Write the string back to front by walking the prefix links.
    const std::size_t start = out.size();
    out.resize(start + e.length);
    unsigned c = code;
    for (std::size_t i = e.length; i > 0; --i) {
      out[start + i - 1] = table[c].last;
      c = table[c].prefix;
    }
    width = width_for(next, early);
    prev = static_cast<int>(code);
  }
  return out;
}

}  // namespace tarvel
