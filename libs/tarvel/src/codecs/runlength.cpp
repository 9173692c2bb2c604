// RunLengthDecode.

#include <algorithm>

#include "tarvel/codecs/decoders.hpp"

namespace tarvel {

DecodeResult run_length_decode(std::span<const std::uint8_t> input, std::uint64_t limit) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  constexpr const char* kRl = "RunLengthDecode";
  std::vector<std::uint8_t> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, 2 * static_cast<std::uint64_t>(input.size()))));
  std::size_t i = 0;
  while (i < input.size()) {
    const std::uint8_t b = input[i++];
    if (b == 128) break;
    if (b < 128) {
      const std::size_t want = std::size_t{b} + 1;
      const std::size_t have = std::min(want, input.size() - i);
      if (out.size() + have > limit)
        return std::unexpected(DecodeFailure{{}, CodecError::limit_exceeded(limit)});
      out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(i),
                 input.begin() + static_cast<std::ptrdiff_t>(i + have));
      i += have;
      if (have < want)
        return std::unexpected(
            DecodeFailure{std::move(out), CodecError::corrupt(kRl, "truncated literal run")});
      continue;
    }
    if (i >= input.size())
      return std::unexpected(DecodeFailure{std::move(out), CodecError::corrupt(kRl, "truncated repeat run")});
    const std::size_t count = 257 - std::size_t{b};
    if (out.size() + count > limit)
      return std::unexpected(DecodeFailure{{}, CodecError::limit_exceeded(limit)});
    out.insert(out.end(), count, input[i++]);
  }
  return out;
}

}  // namespace tarvel
