#pragma once
// The pipeline around the unigram model, in the order that encoding runs it: special added tokens
// are split off the raw text, the rest is normalized, ordinary added tokens are split off the
// normalized text, the pre-tokenizer cuts the remainder into words, the model segments each word,
// and the post-processor adds its special tokens. Every normalized byte remembers the range of the
// original text that it came from, so tokens carry offsets into the text that was given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/embed/tokenizer.hpp"

namespace quilo::embed::detail {

using Range = std::pair<std::uint32_t, std::uint32_t>;

// Text with, for every byte, the range of the original text that it stands for.
struct Normalized {
  std::string text;
  std::vector<Range> align;

  static Normalized from_original(std::string_view text, std::uint32_t offset);
  void push(std::string_view chars, Range range);
  // The range of the original text behind bytes [start, end) (start < end).
  Range original(std::size_t start, std::size_t end) const {
    return {align[start].first, align[end - 1].second};
  }
  Normalized slice(std::size_t start, std::size_t end) const;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Normalized apply(Normalized in) const = 0;
};

// The segmentation of the sentencepiece library's compiled normalisation rules: a double-array
// trie over UTF-8 and a pool of replacement strings.
class Precompiled final : public Normalizer {
 public:
  [[nodiscard]] static std::optional<Precompiled> from_blob(std::vector<std::uint8_t> blob);
  // The replacement for the shortest rule that matches a start of `chunk`.
  [[nodiscard]] std::optional<std::string_view> transform(std::string_view chunk) const;
  Normalized apply(Normalized in) const override;

 private:
  std::vector<std::uint32_t> units_;
  std::string pool_;
  // Each ASCII character's own replacement, looked up once: most text is ASCII.
  std::vector<std::optional<std::string>> ascii_;
};

class Replace final : public Normalizer {
 public:
  ~Replace() override;
  // A literal pattern, or a regular expression; fails with the expression's error.
  [[nodiscard]] static std::expected<std::unique_ptr<Replace>, std::string> literal(std::string pattern,
                                                                                    std::string content);
  [[nodiscard]] static std::expected<std::unique_ptr<Replace>, std::string> regex(std::string pattern,
                                                                                  std::string content);
  Normalized apply(Normalized in) const override;

 private:
  Replace() = default;
  std::string literal_;
  void* regex_ = nullptr;  // URegularExpression*, cloned for each use
  std::string content_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  Normalized apply(Normalized in) const override;

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

enum class PrependScheme : std::uint8_t { Always, First, Never };

// Blanks become the replacement character, a word boundary mark is put in front, and the text is
// cut before each mark.
struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;

  std::vector<Normalized> pre_tokenize(Normalized in) const;
  std::string decode(const std::vector<std::string>& tokens) const;
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
};

// Finds added tokens leftmost-longest.
class TokenMatcher {
 public:
  void add(std::string_view content, std::uint32_t index);
  bool empty() const { return nodes_.size() <= 1; }
  // Matches in `text` as (start, end, index), leftmost first, each the longest at its start.
  std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> find(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::int64_t index = -1;
  };
  std::vector<Node> nodes_{Node{}};
};

struct TemplateItem {
  bool is_sequence = false;
  std::string special;  // the special token's name when not the sequence
};

struct SpecialTokenIds {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

struct Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::optional<std::vector<Metaspace>> pre_tokenizers;  // applied in order
  std::optional<std::vector<TemplateItem>> single;
  std::unordered_map<std::string, SpecialTokenIds> special_tokens;
  std::optional<Metaspace> decoder;
  std::vector<AddedToken> added;
  TokenMatcher special_matcher;  // over the raw text
  TokenMatcher normal_matcher;   // over the normalized text
};

}  // namespace quilo::embed::detail
