#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "onnx_model.hpp"

namespace quilo::embed {

namespace {

core::CoreError failed(std::string_view why) {
  return core::CoreError::invalid(fmt::format("embedding failed: {}", why));
}

}  // namespace

Batch build_batch(const std::vector<std::vector<std::int64_t>>& rows, std::int64_t pad, std::int64_t eos) {
  Batch b;
  b.rows = rows.size();
  for (const auto& r : rows) b.width = std::max(b.width, std::min(r.size(), kMaxSequence));
  b.ids.assign(b.rows * b.width, pad);
  b.mask.assign(b.rows * b.width, 0);
  for (std::size_t i = 0; i < b.rows; ++i) {
    const auto& r = rows[i];
    const std::size_t kept = std::min(r.size(), kMaxSequence);
    std::copy_n(r.begin(), kept, b.ids.begin() + static_cast<std::ptrdiff_t>(i * b.width));
    if (r.size() > kMaxSequence) b.ids[i * b.width + kMaxSequence - 1] = eos;
    std::fill_n(b.mask.begin() + static_cast<std::ptrdiff_t>(i * b.width), kept, 1);
  }
  return b;
}

std::vector<Vector> pool_and_normalize(std::span<const float> output, std::span<const std::int64_t> mask,
                                       std::size_t n, std::size_t length, std::size_t hidden) {
  std::vector<Vector> out(n, Vector(hidden, 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    Vector& v = out[i];
    for (std::size_t t = 0; t < length; ++t) {
      if (mask[i * length + t] != 1) continue;
      const float* row = output.data() + (i * length + t) * hidden;
      for (std::size_t h = 0; h < hidden; ++h) v[h] += row[h];
    }
    float s = 0.0f;
    for (float x : v) s += x * x;
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (float& x : v) x /= norm;
    }
  }
  return out;
}

core::Result<std::vector<Vector>> OnnxEmbeddingModel::run(const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::vector<Vector>{};
  std::vector<std::vector<std::int64_t>> rows;
  rows.reserve(texts.size());
  for (const auto& text : texts) {
    auto enc = tokenizer_->encode(text, true);
    if (!enc) return std::unexpected(failed(enc.error()));
    rows.emplace_back(enc->ids.begin(), enc->ids.end());
  }
  Batch batch = build_batch(rows, pad_id_, eos_id_);
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch.rows),
                                           static_cast<std::int64_t>(batch.width)};
  std::vector<std::int64_t> mask = batch.mask;
  auto ids = onnx::Tensor::int64(shape, std::move(batch.ids));
  if (!ids) return std::unexpected(failed(ids.error().message));
  auto attention = onnx::Tensor::int64(shape, std::move(batch.mask));
  if (!attention) return std::unexpected(failed(attention.error().message));
  std::optional<onnx::Tensor> types;
  if (takes_token_type_ids_) {
    auto t = onnx::Tensor::int64(shape, std::vector<std::int64_t>(batch.rows * batch.width, 0));
    if (!t) return std::unexpected(failed(t.error().message));
    types = std::move(*t);
  }
  std::vector<onnx::NamedTensor> inputs = {{"input_ids", &*ids}, {"attention_mask", &*attention}};
  if (types) inputs.push_back({"token_type_ids", &*types});

  auto session = session_.lock();
  if (!session) return std::unexpected(core::CoreError::invalid("search model lock poisoned"));
  const auto& outputs = (*session)->output_names();
  if (outputs.empty()) return std::unexpected(failed("the model has no output"));
  auto run = (*session)->run(inputs, std::span(outputs.data(), 1));
  if (!run) return std::unexpected(failed(run.error().message));
  auto out = (*run)[0].floats();
  if (!out) return std::unexpected(failed(out.error().message));
  const auto& dims = out->shape;
  const std::size_t n = batch.rows, length = batch.width;
  const std::size_t hidden = dims.empty() || dims.back() < 0 ? 0 : static_cast<std::size_t>(dims.back());
  // A last dimension of 0 passes the count check but yields no usable vector.
  if (dims.size() != 3 || hidden == 0 || out->data.size() != hidden * n * length) {
    return std::unexpected(
        core::CoreError::invalid(fmt::format("the search model returned [{}]", fmt::join(dims, ", "))));
  }
  return pool_and_normalize(out->data, mask, n, length, hidden);
}

core::Result<std::vector<Vector>> OnnxEmbeddingModel::embed_passages(
    std::span<const std::string> texts) const {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(std::string(kPassagePrefix) + t);
  return run(prefixed);
}

core::Result<Vector> OnnxEmbeddingModel::embed_query(std::string_view text) const {
  auto vectors = run({std::string(kQueryPrefix) + std::string(text)});
  if (!vectors) return std::unexpected(std::move(vectors).error());
  if (vectors->empty()) return std::unexpected(core::CoreError::invalid("the model returned nothing"));
  return std::move(vectors->front());
}

}  // namespace quilo::embed
