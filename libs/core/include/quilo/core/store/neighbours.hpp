#pragma once
// The least of other subsystems' services that the record store calls, until those
// subsystems bring their own: whitespace collapsing of drafts, the template helpers of
// writing integrity, the course lookup of study records, and the linking of reference
// lists to the sources they cite.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Splits at every white-space run and joins the non-empty pieces with one space.
std::string collapse_whitespace(std::string_view text);

// Replaces every "{name}" by its value, pair by pair in order.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values);
// The text of the template's "## key" piece, or "" without one. A parsed template is a
// map from piece key to text.
std::string template_piece(const std::map<std::string, std::string>& pieces, std::string_view key);

// Checks that a live course has the id; NotFound "course {}" otherwise.
[[nodiscard]] Result<void> load_course_by_id(Conn& conn, std::string_view course_id);
[[nodiscard]] Result<void> load_course_by_id(const Db& db, std::string_view course_id);

// The title key: letters and digits only, lower-cased.
std::string normalize_title(std::string_view title);
bool titles_match(std::string_view a, std::string_view b);

// Points other sources' reference-list entries that have no cited source yet at this
// source, by DOI and then by title, while the source is live. All of it or nothing.
[[nodiscard]] Result<void> link_cited_sources(Tx& tx, std::string_view source_id);
[[nodiscard]] Result<void> link_cited_sources(const Db& db, std::string_view source_id);

}  // namespace quilo::core
