// PNG (10-15) and TIFF (2) predictors.

#include "tarvel/codecs/predictor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tarvel {
namespace {

[[nodiscard]] DecodeResult refuse(std::string_view filter, std::string message,
                                  std::vector<std::uint8_t> partial = {}) {
  return std::unexpected(
      DecodeFailure{std::move(partial), CodecError::corrupt(std::string(filter), std::move(message))});
}

// Sample k of a row whose samples are `bpc` bits wide (1, 2, 4, 8 or 16), packed from the most
// significant bit; 16-bit samples are big-endian.
unsigned get_sample(const std::uint8_t* row, std::uint64_t k, unsigned bpc) {
  if (bpc == 16) return static_cast<unsigned>(row[2 * k]) << 8 | row[2 * k + 1];
  if (bpc == 8) return row[k];
  const std::uint64_t bit = k * bpc;
  const unsigned shift = 8 - bpc - static_cast<unsigned>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1u << bpc) - 1);
}

void set_sample(std::uint8_t* row, std::uint64_t k, unsigned bpc, unsigned value) {
  if (bpc == 16) {
    row[2 * k] = static_cast<std::uint8_t>(value >> 8);
    row[2 * k + 1] = static_cast<std::uint8_t>(value);
    return;
  }
  if (bpc == 8) {
    row[k] = static_cast<std::uint8_t>(value);
    return;
  }
  const std::uint64_t bit = k * bpc;
  const unsigned shift = 8 - bpc - static_cast<unsigned>(bit & 7);
  const unsigned mask = ((1u << bpc) - 1) << shift;
  std::uint8_t& byte = row[bit >> 3];
  byte = static_cast<std::uint8_t>((byte & ~mask) | ((value << shift) & mask));
}

void undo_tiff(std::vector<std::uint8_t>& data, std::uint64_t row_bytes, std::uint64_t samples_per_row,
               std::uint64_t colors, unsigned bpc) {
  const unsigned mask = bpc == 16 ? 0xFFFFu : (1u << bpc) - 1;
  for (std::uint64_t start = 0; start < data.size(); start += row_bytes) {
    const std::uint64_t len = std::min<std::uint64_t>(row_bytes, data.size() - start);
    const std::uint64_t whole = std::min(samples_per_row, len * 8 / bpc);
    std::uint8_t* row = data.data() + start;
    for (std::uint64_t k = colors; k < whole; ++k) {
      set_sample(row, k, bpc, (get_sample(row, k, bpc) + get_sample(row, k - colors, bpc)) & mask);
    }
  }
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

[[nodiscard]] DecodeResult undo_png(const std::vector<std::uint8_t>& data, std::uint64_t row_bytes,
                                    std::uint64_t bpp, std::string_view filter) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  std::vector<std::uint8_t> prev(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), row_bytes)),
                                 0);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t type = data[pos++];
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(row_bytes, data.size() - pos));
    if (type > 4) return refuse(filter, fmt::format("invalid PNG filter type {}", type), std::move(out));
    const std::size_t row_start = out.size();
    for (std::size_t j = 0; j < len; ++j) {
      const unsigned x = data[pos + j];
      const unsigned a = j >= bpp ? out[row_start + j - bpp] : 0;
      const unsigned b = prev[j];
      const unsigned c = j >= bpp ? prev[j - bpp] : 0;
      unsigned v = x;
      switch (type) {
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + (a + b) / 2; break;
        case 4: v = x + paeth(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)); break;
        default: break;
      }
      out.push_back(static_cast<std::uint8_t>(v));
    }
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(row_start), out.end(), prev.begin());
    pos += len;
  }
  return out;
}

}  // namespace

DecodeResult apply_predictor(const PredictorParams& params, std::vector<std::uint8_t> data,
                             std::string_view filter_name) {
  const std::int64_t predictor = params.predictor;
  if (predictor == 1) return data;
  if (predictor != 2 && (predictor < 10 || predictor > 15)) {
    return refuse(filter_name, fmt::format("invalid Predictor {}", predictor));
  }
  const std::int64_t bpc = params.bits_per_component;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) {
    return refuse(filter_name, fmt::format("invalid BitsPerComponent {}", bpc));
  }
  if (params.colors < 1 || params.colors > 255)
    return refuse(filter_name, fmt::format("invalid Colors {}", params.colors));
  if (params.columns < 1) return refuse(filter_name, fmt::format("invalid Columns {}", params.columns));

  const auto colors = static_cast<std::uint64_t>(params.colors);
  const auto columns = static_cast<std::uint64_t>(params.columns);
  const auto bits = static_cast<std::uint64_t>(bpc);
  std::uint64_t samples = 0;
  std::uint64_t row_bits = 0;
  if (__builtin_mul_overflow(columns, colors, &samples) || __builtin_mul_overflow(samples, bits, &row_bits)) {
    return refuse(filter_name, fmt::format("Columns {} too large", params.columns));
  }
  const std::uint64_t row_bytes = row_bits / 8 + (row_bits % 8 != 0 ? 1 : 0);
  const std::uint64_t bpp = std::max<std::uint64_t>(1, (colors * bits + 7) / 8);

  if (predictor == 2) {
    undo_tiff(data, row_bytes, samples, colors, static_cast<unsigned>(bpc));
    return data;
  }
  return undo_png(data, row_bytes, bpp, filter_name);
}

}  // namespace tarvel
