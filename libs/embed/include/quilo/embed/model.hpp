#pragma once
// The search model: texts in, unit-length vectors of 32-bit floats out, through one ONNX Runtime
// session over the pinned `multilingual-e5-small` export and its own tokenizer. Queries and stored
// passages are told apart by the prefixes "query: " and "passage: ".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed {

// The model's identity: the `model` of every stored vector and the key of cached indexes.
inline constexpr std::string_view kModelId = "multilingual-e5-small";
// Longest id sequence the model takes; longer texts are cut, their last kept id made "</s>".
inline constexpr std::size_t kMaxSequence = 512;
inline constexpr std::string_view kQueryPrefix = "query: ";
inline constexpr std::string_view kPassagePrefix = "passage: ";

using Vector = std::vector<float>;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual std::string_view id() const = 0;
  // One vector per text, in order; each text is embedded as "passage: " + text, all in one run.
  [[nodiscard]] virtual core::Result<std::vector<Vector>> embed_passages(
      std::span<const std::string> texts) const = 0;
  // "query: " + text as a batch of one.
  [[nodiscard]] virtual core::Result<Vector> embed_query(std::string_view text) const = 0;
};

// The three matrices of one run, row-major, n rows of `width` ids.
struct Batch {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
};

// Cuts each id list to kMaxSequence (ending the cut ones with `eos`) and pads the rows to the
// longest with `pad`, masked out.
Batch build_batch(const std::vector<std::vector<std::int64_t>>& rows, std::int64_t pad, std::int64_t eos);

// Sums each row's unmasked outputs (n × L × H, row-major) and divides by the sum's length; a
// row whose sum has length zero (or not a number) comes back as summed.
std::vector<Vector> pool_and_normalize(std::span<const float> output, std::span<const std::int64_t> mask,
                                       std::size_t n, std::size_t length, std::size_t hidden);

}  // namespace quilo::embed
