#pragma once
// Citation keys: which library source a key names and which key a source has (the
// `cite_keys` table, one key per source), and the citation commands of LaTeX text.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Each asked key, as the caller wrote it, to the source whose stored key equals it when
// the case of ASCII letters is ignored; a stored key of exactly that form wins. Keys that
// name no source are absent. One statement whatever the number of keys.
[[nodiscard]] Result<std::unordered_map<std::string, std::string>> sources_for_cite_keys(
    Conn& conn, const std::vector<std::string>& keys);
[[nodiscard]] Result<std::unordered_map<std::string, std::string>> sources_for_cite_keys(
    const Db& db, const std::vector<std::string>& keys);
// Each asked source that has a key, to that key.
[[nodiscard]] Result<std::unordered_map<std::string, std::string>> cite_keys_for_sources(
    Conn& conn, const std::vector<std::string>& source_ids);
[[nodiscard]] Result<std::unordered_map<std::string, std::string>> cite_keys_for_sources(
    const Db& db, const std::vector<std::string>& source_ids);

// One citation command of LaTeX text.
struct TexCite {
  std::string command;            // as written, without the backslash and a following "*"
  std::vector<std::string> keys;  // of all its brace groups, in order, trimmed; duplicates kept
  std::size_t start = 0;          // byte offset of the backslash
  std::size_t end = 0;            // byte offset just past its last closing brace
  friend bool operator==(const TexCite&, const TexCite&) = default;
};

// The citation commands in text order: a command whose lower-cased name contains "cite"
// (citestyle and citesetup excepted), an optional "*", optional bracketed arguments and
// one or more brace groups of comma-separated keys. Comments are passed over; a command
// with an unclosed argument or with braces or commands inside its keys gives nothing.
std::vector<TexCite> tex_cite_keys(std::string_view tex);

}  // namespace quilo::core
