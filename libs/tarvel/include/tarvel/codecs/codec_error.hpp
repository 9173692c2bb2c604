#pragma once
// Failures of the stream decoders and the result type they share.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarvel {

// The largest output any one stream may decode to, whatever the caller asks.
inline constexpr std::uint64_t MAX_DECODE_LIMIT = 1073741824;  // 2^30
// The longest filter chain a stream may name.
inline constexpr std::size_t MAX_FILTER_CHAIN = 8;

enum class CodecErrorKind : std::uint8_t { LimitExceeded, Unsupported, ImageBudget, Corrupt };

struct CodecError {
  CodecErrorKind kind = CodecErrorKind::Corrupt;
  std::uint64_t limit = 0;  // LimitExceeded: the limit in bytes
  std::string filter;       // Corrupt: the filter's full name
  std::string message;      // Corrupt: what is wrong; Unsupported: what is refused
  std::uint64_t position = 0;

  static CodecError limit_exceeded(std::uint64_t limit);
  static CodecError unsupported(std::string what);
  static CodecError image_budget();
  static CodecError corrupt(std::string filter, std::string message, std::uint64_t position = 0);

  // The full English text shown to users, e.g. "FlateDecode: corrupt data: unexpected end of deflate data".
  [[nodiscard]] std::string text() const;
};

// A decoder's failure keeps the bytes it produced before the failure.
struct DecodeFailure {
  std::vector<std::uint8_t> partial;
  CodecError error;
};

using DecodeResult = std::expected<std::vector<std::uint8_t>, DecodeFailure>;

}  // namespace tarvel
