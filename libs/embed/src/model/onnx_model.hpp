#pragma once
#include "quilo/base/mutex.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/onnx/runtime.hpp"

namespace quilo::embed {

// The loaded model: the shared tokenizer (read without a lock) and the session behind its own
// lock, which admits one run at a time.
class OnnxEmbeddingModel final : public EmbeddingModel {
 public:
  OnnxEmbeddingModel(std::shared_ptr<const Tokenizer> tokenizer, onnx::Session session, std::int64_t pad_id,
                     std::int64_t eos_id, bool takes_token_type_ids)
      : tokenizer_(std::move(tokenizer)),
        session_(std::move(session)),
        pad_id_(pad_id),
        eos_id_(eos_id),
        takes_token_type_ids_(takes_token_type_ids) {}

  std::string_view id() const override { return kModelId; }
  [[nodiscard]] core::Result<std::vector<Vector>> embed_passages(
      std::span<const std::string> texts) const override;
  [[nodiscard]] core::Result<Vector> embed_query(std::string_view text) const override;

  [[nodiscard]] core::Result<std::vector<Vector>> run(const std::vector<std::string>& texts) const;

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  mutable base::Mutex<onnx::Session> session_;
  std::int64_t pad_id_;
  std::int64_t eos_id_;
  bool takes_token_type_ids_;
};

}  // namespace quilo::embed
