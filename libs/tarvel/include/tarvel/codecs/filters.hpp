#pragma once
// Filter names, the per-step parameters of a filter chain and the chain runner over plain bytes.
// `decode_stream` (stream_decode.hpp) reads a stream's /Filter and /DecodeParms into these steps.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/codecs/codec_error.hpp"

namespace tarvel {

enum class FilterKind : std::uint8_t {
  FlateDecode,
  LZWDecode,
  ASCIIHexDecode,
  ASCII85Decode,
  RunLengthDecode,
  DCTDecode,
  JPXDecode,
  JBIG2Decode,
  CCITTFaxDecode,
  Crypt,
  Unknown,
};

// The kind a filter name stands for: full and abbreviated spellings, exact and case-sensitive; one
// leading "/" is ignored.
FilterKind filter_kind_from_name(std::string_view name);

// The full name of a kind ("FlateDecode"); "Unknown" for Unknown.
std::string_view filter_full_name(FilterKind kind);

struct FilterStep {
  FilterKind kind = FilterKind::Unknown;
  std::string unknown_name;  // Unknown: the name as found (after the "/" strip), as UTF-8 text
  std::int64_t predictor = 1;
  std::int64_t colors = 1;
  std::int64_t bits_per_component = 8;
  std::int64_t columns = 1;
  std::int64_t early_change = 1;
};

// Runs one decoded step (FlateDecode and LZWDecode followed by their predictor). A kind that is not
// decoded here gives Unsupported.
[[nodiscard]] DecodeResult decode_step(const FilterStep& step, std::span<const std::uint8_t> input,
                                       std::uint64_t limit);

// Runs a whole chain over raw stream bytes under the output limit (capped at MAX_DECODE_LIMIT).
// Corrupt data in a step is tolerated: the bytes decoded before the damage go on down the chain.
// Fails on a limit overrun, a chain of more than MAX_FILTER_CHAIN steps, or a filter that is not
// decoded here (checked before anything is decoded).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> run_filter_chain(
    std::span<const FilterStep> steps, std::span<const std::uint8_t> raw, std::uint64_t limit);

}  // namespace tarvel
