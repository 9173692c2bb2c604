#pragma once
// Token counters: how the chunker measures text in the embedding model's tokens. A counter cuts
// a text into pieces (byte spans that each stand for about one model token) and counts them.
// `TokenizerCounter` takes its pieces from a real tokenizer; `EstimateCounter` needs no files
// and takes a run of letters and digits, or one other non-space character, as a piece.
// Counters never change once built and are shared between threads without locks.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::embed {
class Tokenizer;
}

namespace quilo::ingest {

// A piece of a text: byte offsets [start, end), on character boundaries.
using Piece = std::pair<std::size_t, std::size_t>;

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // The pieces of a UTF-8 text in text order; they never overlap and may be empty.
  virtual std::vector<Piece> pieces(std::string_view text) const = 0;
  // The number of pieces.
  virtual std::size_t count(std::string_view text) const { return pieces(text).size(); }
  // How many model tokens one piece stands for; the chunker divides its budgets by it.
  virtual float tokens_per_piece() const = 0;
};

// One token as an encoder reports it: its string and its byte offsets in the text.
struct EncodedToken {
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
};

// What a tokenizer offers the counter: the tokens of a text, or a failure for that text.
class TokenEncoder {
 public:
  virtual ~TokenEncoder() = default;
  [[nodiscard]] virtual std::optional<std::vector<EncodedToken>> encode(std::string_view text) const = 0;
};

// The search model's tokenizer as an encoder (no special tokens added).
std::shared_ptr<const TokenEncoder> tokenizer_encoder(std::shared_ptr<const embed::Tokenizer> tokenizer);

// Pieces from the tokenizer's tokens; an unknown token ("[UNK]", "<unk>") stands for one piece
// per character it covers. A text the encoder refuses is measured by the estimate.
class TokenizerCounter final : public TokenCounter {
 public:
  TokenizerCounter(std::shared_ptr<const TokenEncoder> encoder, float tokens_per_piece)
      : encoder_(std::move(encoder)), tokens_per_piece_(tokens_per_piece) {}
  std::vector<Piece> pieces(std::string_view text) const override;
  float tokens_per_piece() const override { return tokens_per_piece_; }

 private:
  std::shared_ptr<const TokenEncoder> encoder_;
  float tokens_per_piece_;
};

// Runs of letters and digits are pieces; white space separates and is no piece; every other
// character is a piece of its own. 'Hello, world!' has four.
class EstimateCounter final : public TokenCounter {
 public:
  std::vector<Piece> pieces(std::string_view text) const override;
  float tokens_per_piece() const override { return 1.0f; }
};

// A piece of the fallback tokenizer counts as this many model tokens when windows are sized.
inline constexpr float kFallbackTokensPerPiece = 1.35f;

// The counter for when the search model's own tokenizer is not at hand: the `tokenizer.json`
// of `folder` (pieces weighing 1.35 model tokens), else the estimate. A folder whose file is
// missing or unreadable logs "chunk sizes are estimated: …" once, here.
std::shared_ptr<const TokenCounter> load_fallback_counter(const std::optional<std::filesystem::path>& folder);

}  // namespace quilo::ingest
