#pragma once
// PNG and TIFF predictors that follow FlateDecode and LZWDecode.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvel/codecs/codec_error.hpp"

namespace tarvel {

struct PredictorParams {
  std::int64_t predictor = 1;
  std::int64_t colors = 1;
  std::int64_t bits_per_component = 8;
  std::int64_t columns = 1;
};

// Undoes the prediction of a filter's decoded output. Invalid parameters and a bad PNG row type are
// Corrupt failures naming `filter_name`; a PNG failure keeps the rows restored before it.
[[nodiscard]] DecodeResult apply_predictor(const PredictorParams& params, std::vector<std::uint8_t> data,
                                           std::string_view filter_name);

}  // namespace tarvel
