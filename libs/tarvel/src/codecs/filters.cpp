#include "tarvel/codecs/filters.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarvel/codecs/decoders.hpp"
#include "tarvel/codecs/predictor.hpp"

namespace tarvel {
namespace {

struct NameRow {
  FilterKind kind;
  std::string_view full;
  std::string_view short_name;  // empty: no abbreviation
};

constexpr NameRow kNames[] = {
    {FilterKind::FlateDecode, "FlateDecode", "Fl"},
    {FilterKind::LZWDecode, "LZWDecode", "LZW"},
    {FilterKind::ASCIIHexDecode, "ASCIIHexDecode", "AHx"},
    {FilterKind::ASCII85Decode, "ASCII85Decode", "A85"},
    {FilterKind::RunLengthDecode, "RunLengthDecode", "RL"},
    {FilterKind::DCTDecode, "DCTDecode", "DCT"},
    {FilterKind::JPXDecode, "JPXDecode", ""},
    {FilterKind::JBIG2Decode, "JBIG2Decode", ""},
    {FilterKind::CCITTFaxDecode, "CCITTFaxDecode", "CCF"},
    {FilterKind::Crypt, "Crypt", ""},
};

// Runs the step's predictor over a decoder's result: a success becomes the predictor's result; after
// corrupt data the predicted partial output replaces the partial output and the decoder's failure
// stays.
[[nodiscard]] DecodeResult predict(const FilterStep& step, DecodeResult decoded, std::string_view name) {
  const PredictorParams params{step.predictor, step.colors, step.bits_per_component, step.columns};
  if (decoded) return apply_predictor(params, std::move(*decoded), name);
  DecodeFailure& failure = decoded.error();
  if (failure.error.kind != CodecErrorKind::Corrupt) return decoded;
  if (auto predicted = apply_predictor(params, std::move(failure.partial), name)) {
    failure.partial = std::move(*predicted);
  } else {
    failure.partial.clear();
  }
  return decoded;
}

bool decoded_here(FilterKind kind) {
  switch (kind) {
    case FilterKind::FlateDecode:
    case FilterKind::LZWDecode:
    case FilterKind::ASCIIHexDecode:
    case FilterKind::ASCII85Decode:
    case FilterKind::RunLengthDecode: return true;
    default: return false;
  }
}

std::string refused_name(const FilterStep& step) {
  if (step.kind == FilterKind::Unknown) return step.unknown_name;
  return std::string(filter_full_name(step.kind));
}

}  // namespace

FilterKind filter_kind_from_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (const NameRow& row : kNames) {
    if (name == row.full || (!row.short_name.empty() && name == row.short_name)) return row.kind;
  }
  return FilterKind::Unknown;
}

std::string_view filter_full_name(FilterKind kind) {
  for (const NameRow& row : kNames) {
    if (row.kind == kind) return row.full;
  }
  return "Unknown";
}

DecodeResult decode_step(const FilterStep& step, std::span<const std::uint8_t> input, std::uint64_t limit) {
  switch (step.kind) {
    case FilterKind::FlateDecode: return predict(step, flate_decode(input, limit), "FlateDecode");
    case FilterKind::LZWDecode:
      return predict(step, lzw_decode(input, limit, step.early_change), "LZWDecode");
    case FilterKind::ASCIIHexDecode: return ascii_hex_decode(input, limit);
    case FilterKind::ASCII85Decode: return ascii85_decode(input, limit);
    case FilterKind::RunLengthDecode: return run_length_decode(input, limit);
    default: return std::unexpected(DecodeFailure{{}, CodecError::unsupported(refused_name(step))});
  }
}

std::expected<std::vector<std::uint8_t>, CodecError> run_filter_chain(std::span<const FilterStep> steps,
                                                                      std::span<const std::uint8_t> raw,
                                                                      std::uint64_t limit) {
  limit = std::min(limit, MAX_DECODE_LIMIT);
  if (steps.empty()) {
    if (raw.size() > limit) return std::unexpected(CodecError::limit_exceeded(limit));
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
  }
  if (steps.size() > MAX_FILTER_CHAIN) {
    return std::unexpected(CodecError::unsupported(fmt::format("a chain of {} filters", steps.size())));
  }
  for (const FilterStep& step : steps) {
    if (!decoded_here(step.kind)) return std::unexpected(CodecError::unsupported(refused_name(step)));
  }
  std::vector<std::uint8_t> current;
  bool first = true;
  for (const FilterStep& step : steps) {
    DecodeResult result = decode_step(step, first ? raw : std::span<const std::uint8_t>(current), limit);
    first = false;
    if (result) {
      current = std::move(*result);
      continue;
    }
    if (result.error().error.kind != CodecErrorKind::Corrupt)
      return std::unexpected(std::move(result.error().error));
    current = std::move(result.error().partial);
  }
  return current;
}

}  // namespace tarvel
