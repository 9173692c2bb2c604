#pragma once
// The stream decoders: each takes the encoded bytes and an output limit in bytes and gives the
// decoded bytes, or a failure holding what was decoded before it. A decoder never produces more
// than the limit (the limit itself is capped at MAX_DECODE_LIMIT).

#include <cstdint>
#include <span>
#include <string_view>

#include "tarvel/codecs/codec_error.hpp"

namespace tarvel {

// Raw inflate (no zlib header or trailer is read); data after the end of the deflate stream is
// ignored.
[[nodiscard]] DecodeResult inflate_limited(std::span<const std::uint8_t> input, std::uint64_t limit);

// FlateDecode without its predictor: skips a valid zlib header, never checks the Adler-32 trailer.
[[nodiscard]] DecodeResult flate_decode(std::span<const std::uint8_t> input, std::uint64_t limit);

// LZWDecode without its predictor. early_change is the /EarlyChange parameter (default 1).
[[nodiscard]] DecodeResult lzw_decode(std::span<const std::uint8_t> input, std::uint64_t limit,
                                      std::int64_t early_change);

[[nodiscard]] DecodeResult ascii_hex_decode(std::span<const std::uint8_t> input, std::uint64_t limit);
[[nodiscard]] DecodeResult ascii85_decode(std::span<const std::uint8_t> input, std::uint64_t limit);
[[nodiscard]] DecodeResult run_length_decode(std::span<const std::uint8_t> input, std::uint64_t limit);

}  // namespace tarvel
