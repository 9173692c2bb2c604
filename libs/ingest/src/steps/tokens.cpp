#include "quilo/ingest/steps/tokens.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/error.hpp"
#include "quilo/embed/tokenizer.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::chunk";

bool is_word_character(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

class SearchTokenizerEncoder final : public TokenEncoder {
 public:
  explicit SearchTokenizerEncoder(std::shared_ptr<const embed::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}
  std::optional<std::vector<EncodedToken>> encode(std::string_view text) const override {
    auto encoding = tokenizer_->encode(text, false);
    if (!encoding) return std::nullopt;
    std::vector<EncodedToken> out;
    const std::size_t n = std::min(encoding->tokens.size(), encoding->offsets.size());
    out.reserve(n);
    const std::uint32_t unknown = tokenizer_->model().unk_id();
    for (std::size_t i = 0; i < n; ++i) {
      // The tokenizer spells an unknown token as the text it covers; the counter knows it by the
      // vocabulary's own name for it.
      std::string value = std::move(encoding->tokens[i]);
      if (i < encoding->ids.size() && encoding->ids[i] == unknown)
        value = tokenizer_->id_to_token(unknown).value_or("<unk>");
      out.push_back({std::move(value), encoding->offsets[i].first, encoding->offsets[i].second});
    }
    return out;
  }

 private:
  std::shared_ptr<const embed::Tokenizer> tokenizer_;
};

}  // namespace

std::shared_ptr<const TokenEncoder> tokenizer_encoder(std::shared_ptr<const embed::Tokenizer> tokenizer) {
  return std::make_shared<SearchTokenizerEncoder>(std::move(tokenizer));
}

std::vector<Piece> TokenizerCounter::pieces(std::string_view text) const {
  auto tokens = encoder_ ? encoder_->encode(text) : std::nullopt;
  if (!tokens) return EstimateCounter().pieces(text);
  const std::size_t length = text.size();
  std::vector<Piece> out;
  out.reserve(tokens->size());
  std::size_t last_end = 0;
  for (const EncodedToken& token : *tokens) {
    // Pieces never overlap and never leave the text, whatever the encoder's offsets say.
    std::size_t s = std::min(std::max(token.start, last_end), length);
    std::size_t e = std::min(std::max(token.end, s), length);
    if (token.value == "[UNK]" || token.value == "<unk>") {
      // An unknown run says nothing of its size in model terms: count it by characters.
      std::string_view span = text.substr(s, e - s);
      for (auto it = text::code_points(span).begin(); it != text::code_points(span).end(); ++it)
        out.emplace_back(s + it.offset(), s + it.offset() + it.size());
    } else {
      out.emplace_back(s, e);
    }
    if (!out.empty()) last_end = out.back().second;
  }
  return out;
}

std::vector<Piece> EstimateCounter::pieces(std::string_view text) const {
  std::vector<Piece> out;
  std::optional<std::size_t> run;
  for (auto it = text::code_points(text).begin(); it != text::code_points(text).end(); ++it) {
    const char32_t c = *it;
    if (is_word_character(c)) {
      if (!run) run = it.offset();
      continue;
    }
    if (run) {
      out.emplace_back(*run, it.offset());
      run.reset();
    }
    if (!text::is_white_space(c)) out.emplace_back(it.offset(), it.offset() + it.size());
  }
  if (run) out.emplace_back(*run, text.size());
  return out;
}

std::shared_ptr<const TokenCounter> load_fallback_counter(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::make_shared<EstimateCounter>();
  const std::filesystem::path path = *folder / "tokenizer.json";
  auto loaded = [&]() -> core::Result<std::shared_ptr<const embed::Tokenizer>> {
    auto json = base::read_file(path);
    if (!json)
      return std::unexpected(
          core::CoreError::invalid(fmt::format("tokenizer {}: {}", path.string(), json.error().message())));
    // The parser's failures already read "tokenizer {path}: {reason}".
    return embed::parse_search_tokenizer(*json, path.string());
  }();
  if (loaded)
    return std::make_shared<TokenizerCounter>(tokenizer_encoder(std::move(*loaded)), kFallbackTokensPerPiece);
  QLOG_WARN("chunk sizes are estimated: {}", loaded.error().display());
  return std::make_shared<EstimateCounter>();
}

}  // namespace quilo::ingest
