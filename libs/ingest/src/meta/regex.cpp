#include "quilo/ingest/meta/regex.hpp"

#include <fmt/format.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "quilo/base/error.hpp"

namespace quilo::ingest::meta {

namespace {

// Steps of the engine before a match gives up (roughly milliseconds); the fixed patterns
// finish far below it on any text, so only a pathological text reaches it.
constexpr std::int32_t kStepLimit = 3000;

std::atomic<std::uint64_t> next_id{1};

struct CloseRegex {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
using OwnedRegex = std::unique_ptr<URegularExpression, CloseRegex>;

struct CloseText {
  void operator()(UText* t) const { utext_close(t); }
};

// Whether the pattern turns on multi-line mode with an inline flag group such as "(?im)".
bool multi_line(std::string_view pattern) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == 'm') return true;
      if (c == ')' || c == ':' || c == '-' || !((c >= 'a' && c <= 'z'))) break;
    }
  }
  return false;
}

}  // namespace

std::string rewrite_pattern(std::string_view pattern) {
  const bool lines = multi_line(pattern);
  std::string out;
  out.reserve(pattern.size() + 16);
  int class_depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == 's') {
        out += class_depth > 0 ? "\\p{White_Space}" : "[\\p{White_Space}]";
      } else if (next == 'S') {
        out += class_depth > 0 ? "\\P{White_Space}" : "[\\P{White_Space}]";
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[') {
      ++class_depth;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && class_depth > 0) {
      --class_depth;
      out += c;
      continue;
    }
    if (c == '$' && class_depth == 0 && !lines) {
      out += "\\z";
      continue;
    }
    out += c;
  }
  return out;
}

std::string_view Match::str(std::string_view text, std::size_t i) const {
  auto g = group(i);
  if (!g) return {};
  return text.substr(g->start, g->end - g->start);
}

Regex::Regex(std::string_view pattern, std::string_view failure_message)
    : id_(next_id.fetch_add(1)), rewritten_(rewrite_pattern(pattern)) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<UText, CloseText> text(
      utext_openUTF8(nullptr, rewritten_.c_str(), static_cast<std::int64_t>(rewritten_.size()), &status));
  if (U_SUCCESS(status)) prototype_ = uregex_openUText(text.get(), UREGEX_UNIX_LINES, &where, &status);
  if (U_FAILURE(status) || prototype_ == nullptr)
    panic(fmt::format("{} ({} at offset {} of {})", failure_message, u_errorName(status), where.offset,
                      rewritten_));
}

Regex::~Regex() {
  if (prototype_ != nullptr) uregex_close(prototype_);
}

URegularExpression* Regex::matcher() const {
  // One clone per thread and pattern: a matcher keeps per-search state.
  thread_local std::unordered_map<std::uint64_t, OwnedRegex> clones;
  auto it = clones.find(id_);
  if (it != clones.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  OwnedRegex clone(uregex_clone(prototype_, &status));
  if (U_FAILURE(status) || !clone)
    panic(fmt::format("a compiled pattern could not be cloned ({})", u_errorName(status)));
  uregex_setTimeLimit(clone.get(), kStepLimit, &status);
  return clones.emplace(id_, std::move(clone)).first->second.get();
}

namespace detail {
struct MatchBuilder {
  static std::vector<std::optional<Span>>& groups(Match& m) { return m.groups_; }
};
}  // namespace detail

namespace {

// Runs `each` over the matches of `re` in `text` from `from`, stopping when it answers false.
template <class F>
void walk(URegularExpression* re, std::string_view text, std::size_t from, bool all, F&& each) {
  static const char kEmpty[] = "";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, CloseText> ut(utext_openUTF8(nullptr, text.empty() ? kEmpty : text.data(),
                                                      static_cast<std::int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return;
  uregex_setUText(re, ut.get(), &status);
  if (U_FAILURE(status)) return;
  const std::int32_t groups = uregex_groupCount(re, &status);
  bool found = uregex_find64(re, static_cast<std::int64_t>(from), &status);
  while (U_SUCCESS(status) && found) {
    Match m;
    auto& spans = detail::MatchBuilder::groups(m);
    spans.resize(static_cast<std::size_t>(groups) + 1);
    for (std::int32_t g = 0; g <= groups; ++g) {
      std::int64_t s = uregex_start64(re, g, &status);
      std::int64_t e = uregex_end64(re, g, &status);
      if (U_FAILURE(status)) break;
      if (s >= 0 && e >= s)
        spans[static_cast<std::size_t>(g)] = Span{static_cast<std::size_t>(s), static_cast<std::size_t>(e)};
    }
    if (U_FAILURE(status) || !each(std::move(m)) || !all) break;
    found = uregex_findNext(re, &status);
  }
  // The matcher must not keep a pointer to text it does not own.
  UErrorCode reset = U_ZERO_ERROR;
  uregex_setText(re, u"", 0, &reset);
}

}  // namespace

std::optional<Match> Regex::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  std::optional<Match> out;
  walk(matcher(), text, from, false, [&](Match m) {
    out = std::move(m);
    return false;
  });
  return out;
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  walk(matcher(), text, 0, true, [&](Match m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&)>& with) const {
  std::string out;
  std::size_t last = 0;
  for (const Match& m : find_all(text)) {
    out.append(text.substr(last, m.start() - last));
    out += with(m);
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view with) const {
  return replace_all(text, [&](const Match&) { return std::string(with); });
}

}  // namespace quilo::ingest::meta
