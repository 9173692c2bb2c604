#pragma once
// The grouping proposal's prompt and the reading of the model's reply: papers are numbered,
// the model answers with groups of numbers, and only numbers that name a paper sent count.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"

namespace quilo::desktop::cmd::organisation_commands {

inline constexpr std::size_t kMaxGroupedPapers = 400;
inline constexpr std::size_t kAboutChars = 300;
inline constexpr std::size_t kGroupNameChars = 80;

struct GroupPaper {
  std::string id;
  std::string title;
  std::optional<std::string> about;  // the abstract as stored
  friend bool operator==(const GroupPaper&, const GroupPaper&) = default;
};
QUILO_JSON_RECORD(GroupPaper, id, title, about)

struct ProposedGroup {
  std::string name;
  std::vector<GroupPaper> papers;
  friend bool operator==(const ProposedGroup&, const ProposedGroup&) = default;
};
QUILO_JSON_RECORD(ProposedGroup, name, papers)

extern const std::string_view kGroupingSystemPrompt;

// "<<<{label}>>>\n{text}\n<<<END>>>" with the text trimmed and every "<<<" in it broken to
// "<< <", so that data cannot close its block.
std::string fence_prompt_block(std::string_view label, std::string_view text);
// A reply without its code fence (and the language word after it) when the fence comes before
// any "[" or "{"; trimmed either way.
std::string strip_code_fences(std::string_view reply);

// The numbered papers (the first 400) and the wish, when it is not blank.
std::string grouping_prompt(std::span<const GroupPaper> papers, const std::optional<std::string>& wish);

// The groups the reply names, read against the papers that were numbered; the JSON reader's
// complaint when the reply is not one JSON document of the expected shape.
[[nodiscard]] std::expected<std::vector<ProposedGroup>, std::string> parse_grouping_answer(
    std::string_view reply, std::span<const GroupPaper> papers);

}  // namespace quilo::desktop::cmd::organisation_commands
