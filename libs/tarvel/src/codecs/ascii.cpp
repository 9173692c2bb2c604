// ASCIIHexDecode and ASCII85Decode.

#include <fmt/format.h>

#include <algorithm>

#include "tarvel/codecs/decoders.hpp"

namespace tarvel {
namespace {

constexpr const char* kHex = "ASCIIHexDecode";
constexpr const char* kA85 = "ASCII85Decode";

bool is_pdf_space(std::uint8_t b) {
  return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

[[nodiscard]] DecodeResult fail(std::vector<std::uint8_t> out, const char* filter, std::string message) {
  return std::unexpected(DecodeFailure{std::move(out), CodecError::corrupt(filter, std::move(message))});
}

[[nodiscard]] DecodeResult over_limit(std::uint64_t limit) {
  return std::unexpected(DecodeFailure{{}, CodecError::limit_exceeded(limit)});
}

}  // namespace

DecodeResult ascii_hex_decode(std::span<const std::uint8_t> input, std::uint64_t limit) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, input.size() / 2)));
  int high = -1;
  for (std::size_t k = 0; k < input.size(); ++k) {
    const std::uint8_t b = input[k];
    if (is_pdf_space(b)) continue;
    if (b == '>') break;
    const int v = hex_value(b);
    if (v < 0)
      return fail(std::move(out), kHex, fmt::format("invalid character 0x{:02x} at offset {}", b, k));
    if (high < 0) {
      high = v;
      continue;
    }
    if (out.size() >= limit) return over_limit(limit);
    out.push_back(static_cast<std::uint8_t>(high << 4 | v));
    high = -1;
  }
  if (high >= 0) {
    if (out.size() >= limit) return over_limit(limit);
    out.push_back(static_cast<std::uint8_t>(high << 4));
  }
  return out;
}

DecodeResult ascii85_decode(std::span<const std::uint8_t> input, std::uint64_t limit) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  std::size_t start = 0;
  while (start < input.size() && is_pdf_space(input[start])) ++start;
  if (input.size() - start >= 2 && input[start] == '<' && input[start + 1] == '~') start += 2;
  const auto data = input.subspan(start);

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, data.size() / 5 * 4 + 4)));
  auto write = [&](std::uint32_t value, std::size_t count) -> bool {
    if (out.size() + count > limit) return false;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
    return true;
  };

  std::uint64_t group = 0;
  int pending = 0;
  for (std::size_t k = 0; k < data.size(); ++k) {
    const std::uint8_t b = data[k];
    if (b >= '!' && b <= 'u') {
      group = group * 85 + (b - 33);
      if (++pending == 5) {
        if (group >= (std::uint64_t{1} << 32)) {
          return fail(std::move(out), kA85, fmt::format("group ending at {} exceeds 2^32", k));
        }
        if (!write(static_cast<std::uint32_t>(group), 4)) return over_limit(limit);
        group = 0;
        pending = 0;
      }
      continue;
    }
    if (is_pdf_space(b)) continue;
    if (b == '~') break;
    if (b == 'z') {
      if (pending != 0) return fail(std::move(out), kA85, fmt::format("'z' inside a group at {}", k));
      if (!write(0, 4)) return over_limit(limit);
      continue;
    }
    return fail(std::move(out), kA85, fmt::format("invalid character 0x{:02x} at {}", b, k));
  }
  if (pending == 1) return fail(std::move(out), kA85, "final group has a single character");
  if (pending > 1) {
    for (int i = pending; i < 5; ++i) group = group * 85 + 84;
    if (group >= (std::uint64_t{1} << 32)) return fail(std::move(out), kA85, "final group exceeds 2^32");
    if (!write(static_cast<std::uint32_t>(group), static_cast<std::size_t>(pending - 1)))
      return over_limit(limit);
  }
  return out;
}

}  // namespace tarvel
