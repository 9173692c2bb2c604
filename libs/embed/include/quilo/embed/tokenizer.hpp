#pragma once
// The search model's tokenizer: the pipeline of a subword tokenizer read from the published
// `tokenizer.json` format (normalizer, pre-tokenizer, added tokens, post-processor, decoder) around
// a unigram segmentation model. It never changes once read, so any number of threads may encode
// with it at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quilo/core/error.hpp"

namespace quilo::embed {

// One token of a segmentation: its id, the text it covers and that text's byte offsets.
struct Token {
  std::uint32_t id = 0;
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Token&, const Token&) = default;
};

// A unigram language-model segmentation: for each piece of text, the split into vocabulary pieces
// with the highest total score; characters that no piece covers become the unknown token, a run of
// them one token.
class UnigramModel {
 public:
  struct Entry {
    std::string piece;
    double score = 0;
  };
  // `unk_id` must lie below the entry count.
  UnigramModel(std::vector<Entry> vocab, std::uint32_t unk_id);
  UnigramModel(UnigramModel&&) noexcept;
  ~UnigramModel();

  // The tokens of one normalized, pre-tokenized piece of text, in text order. Offsets are bytes of
  // `text`. Never fails.
  std::vector<Token> tokenize(std::string_view text) const;

  // A piece's id (a piece listed twice answers its last listing).
  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view piece) const;
  [[nodiscard]] std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  // The score listed with an id (the unknown score for the unknown id).
  [[nodiscard]] std::optional<double> score(std::uint32_t id) const;
  std::size_t vocab_size() const noexcept { return pieces_.size(); }
  std::uint32_t unk_id() const noexcept { return unk_id_; }
  double unk_score() const noexcept { return unk_score_; }
  std::size_t max_piece_bytes() const noexcept { return max_piece_bytes_; }

  struct Trie;  // the vocabulary as a byte trie; internal

 private:
  std::vector<std::string> pieces_;
  std::vector<double> scores_;  // by id
  std::unordered_map<std::string, std::pair<std::uint32_t, double>> piece_map_;
  std::size_t max_piece_bytes_ = 0;
  double unk_score_ = 0;
  std::uint32_t unk_id_ = 0;
  std::unique_ptr<Trie> trie_;  // the same pieces, for walking candidates byte by byte
};

// The result of encoding one text.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  // Byte ranges of the original text; (0, 0) for tokens that the post-processor added.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  // 1 for the post-processor's special tokens and matched special added tokens, else 0.
  std::vector<std::uint8_t> special;
};

namespace detail {
struct Pipeline;
}

class Tokenizer {
 public:
  Tokenizer(UnigramModel model, std::unique_ptr<detail::Pipeline> pipeline);
  Tokenizer(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Every token of `text` (never truncated or padded), with the post-processor's special tokens
  // when `add_special_tokens`. Fails only for text that is not valid UTF-8.
  [[nodiscard]] std::expected<Encoding, std::string> encode(std::string_view text,
                                                            bool add_special_tokens) const;
  // Ids back to text through the decoder; special added tokens are left out when asked.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // A token's id: the added tokens first, then the vocabulary.
  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  [[nodiscard]] std::optional<std::string> id_to_token(std::uint32_t id) const;
  const UnigramModel& model() const noexcept { return model_; }

 private:
  UnigramModel model_;
  std::unique_ptr<detail::Pipeline> pipeline_;
};

// Reads `tokenizer.json`. Failures: Io when the file cannot be opened; Invalid "tokenizer {path}:
// {reason}" for anything else (malformed JSON, a repeated key, a missing or mistyped field, a
// model other than a unigram model without byte fallback, a missing or out-of-range `unk_id`, a
// pipeline section that cannot be used).
[[nodiscard]] core::Result<std::shared_ptr<const Tokenizer>> read_search_tokenizer(
    const std::filesystem::path& path);
// The same from the file's text; `label` stands for the path in messages.
[[nodiscard]] core::Result<std::shared_ptr<const Tokenizer>> parse_search_tokenizer(std::string_view json,
                                                                                    std::string_view label);

}  // namespace quilo::embed
