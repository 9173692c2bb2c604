#pragma once
// Regular expressions over UTF-8 text, for the fixed patterns of the metadata and
// reference-list readers. ICU's engine underneath, read so that a pattern means what it
// means in the usual Unicode-aware dialect:
//   - \d, \w and \b are Unicode-aware (ICU's own), \s and \S are the White_Space property
//     (ICU's \s leaves out U+000B and U+0085, so they are rewritten);
//   - only a line feed ends a line, for ^ and $ under (?m) and for the dot;
//   - outside (?m), $ matches only at the very end of the text (ICU's $ would also match
//     before a final line break), so it is rewritten as \z;
//   - alternation is leftmost-first, (?i) folds case by Unicode rules.
// Offsets are byte offsets into the UTF-8 text. A match that runs past the engine's step
// limit (a hostile text against a backtracking pattern) counts as no match.
//
// A Regex is compiled once and shared read-only by every thread: each thread matches with
// its own clone of the compiled pattern.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct URegularExpression;

namespace quilo::ingest::meta {

namespace detail {
struct MatchBuilder;
}

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

class Match {
 public:
  // The whole match.
  Span span() const { return *groups_[0]; }
  std::size_t start() const { return groups_[0]->start; }
  std::size_t end() const { return groups_[0]->end; }
  // Group `i`, none when it took no part in the match.
  [[nodiscard]] std::optional<Span> group(std::size_t i) const {
    return i < groups_.size() ? groups_[i] : std::nullopt;
  }
  // Its text in `text` (the text that was searched); "" when the group did not take part.
  std::string_view str(std::string_view text, std::size_t i = 0) const;
  bool has(std::size_t i) const { return group(i).has_value(); }

 private:
  friend struct detail::MatchBuilder;
  std::vector<std::optional<Span>> groups_;
};

class Regex {
 public:
  // Compiles the pattern; a pattern that does not compile stops the program with
  // `failure_message` (the patterns are fixed, so this is a programming error).
  Regex(std::string_view pattern, std::string_view failure_message);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match starting at or after byte offset `from` (the text before `from` is still
  // seen by ^ and \b, as at that place in the whole text).
  [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match from left to right.
  std::vector<Match> find_all(std::string_view text) const;
  bool search(std::string_view text) const { return find(text).has_value(); }
  // Replaces every non-overlapping match, each once, without searching the replaced text.
  std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& with) const;
  std::string replace_all(std::string_view text, std::string_view with) const;

  // The pattern as handed to the engine, after the rewrites above.
  const std::string& engine_pattern() const { return rewritten_; }

 private:
  URegularExpression* matcher() const;
  URegularExpression* prototype_ = nullptr;
  std::uint64_t id_ = 0;
  std::string rewritten_;
};

// The rewrite of a pattern into the engine's dialect (exposed for tests).
std::string rewrite_pattern(std::string_view pattern);

}  // namespace quilo::ingest::meta
