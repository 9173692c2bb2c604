// Citation-key lookups and the scan of LaTeX citation commands.

#include "quilo/core/cite/citations.hpp"

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

// The list as one JSON array text; ill-formed UTF-8 is replaced rather than refused.
std::string json_array(const std::vector<std::string>& items) {
  return JsonValue(items).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

using KeyMap = std::unordered_map<std::string, std::string>;

[[nodiscard]] Result<KeyMap> read_pairs(Conn& conn, std::string_view sql,
                                        const std::vector<std::string>& items) {
  KeyMap map;
  if (items.empty()) return map;
  auto stmt = QUILO_TRY(conn.prepare_cached(sql));
  QUILO_TRY_VOID(stmt->bind_all(json_array(items)));
  // The first row for a key wins.
  while (QUILO_TRY(stmt->step()))
    map.try_emplace(QUILO_TRY(stmt->get<std::string>(0)), QUILO_TRY(stmt->get<std::string>(1)));
  return map;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The keys of one brace group, or none when it holds a brace or a backslash.
[[nodiscard]] std::optional<std::vector<std::string>> group_keys(std::string_view inner) {
  if (inner.find_first_of("{\\") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> keys;
  while (true) {
    std::size_t comma = inner.find(',');
    std::string_view key = text::trim_white_space(inner.substr(0, comma));
    if (!key.empty() && key != "*") keys.emplace_back(key);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return keys;
}

// Reads the arguments of a citation command from `at`; none when the command is abandoned.
[[nodiscard]] std::optional<TexCite> read_cite_arguments(std::string_view tex, std::size_t at, TexCite cite) {
  bool any_group = false;
  while (true) {
    while (at < tex.size() && (tex[at] == ' ' || tex[at] == '\t')) ++at;
    if (at >= tex.size()) break;
    if (tex[at] == '[' && !any_group) {
      std::size_t close = tex.find(']', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      at = close + 1;
    } else if (tex[at] == '{') {
      std::size_t close = tex.find('}', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      auto keys = group_keys(tex.substr(at + 1, close - at - 1));
      if (!keys) return std::nullopt;
      cite.keys.insert(cite.keys.end(), keys->begin(), keys->end());
      any_group = true;
      at = close + 1;
      cite.end = at;
    } else {
      break;
    }
  }
  if (!any_group) return std::nullopt;
  return cite;
}

}  // namespace

Result<KeyMap> sources_for_cite_keys(Conn& conn, const std::vector<std::string>& keys) {
  return read_pairs(conn,
                    "SELECT j.value, k.source_id FROM json_each(?1) j\n"
                    "JOIN cite_keys k ON k.cite_key = j.value COLLATE NOCASE\n"
                    "ORDER BY (k.cite_key = j.value) DESC",
                    keys);
}

Result<KeyMap> sources_for_cite_keys(const Db& db, const std::vector<std::string>& keys) {
  return db.read([&](Conn& c) { return sources_for_cite_keys(c, keys); });
}

Result<KeyMap> cite_keys_for_sources(Conn& conn, const std::vector<std::string>& source_ids) {
  return read_pairs(conn,
                    "SELECT source_id, cite_key FROM cite_keys\n"
                    "WHERE source_id IN (SELECT value FROM json_each(?1))",
                    source_ids);
}

Result<KeyMap> cite_keys_for_sources(const Db& db, const std::vector<std::string>& source_ids) {
  return db.read([&](Conn& c) { return cite_keys_for_sources(c, source_ids); });
}

std::vector<TexCite> tex_cite_keys(std::string_view tex) {
  std::vector<TexCite> cites;
  std::size_t at = 0;
  while (at < tex.size()) {
    char c = tex[at];
    if (c == '%') {
      std::size_t nl = tex.find('\n', at);
      at = nl == std::string_view::npos ? tex.size() : nl;  // the line feed is read as text
      continue;
    }
    if (c != '\\') {
      ++at;
      continue;
    }
    std::size_t name_start = at + 1;
    std::size_t name_end = name_start;
    while (name_end < tex.size() && is_letter(tex[name_end])) ++name_end;
    if (name_end == name_start) {
      at += 2;  // "\%", "\\" and the like: the next byte starts nothing
      continue;
    }
    std::string_view name = tex.substr(name_start, name_end - name_start);
    std::string lower(name);
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.find("cite") == std::string::npos || lower == "citestyle" || lower == "citesetup") {
      at = name_end;
      continue;
    }
    std::size_t args = name_end;
    if (args < tex.size() && tex[args] == '*') ++args;
    auto cite = read_cite_arguments(tex, args, TexCite{std::string(name), {}, at, 0});
    if (!cite) {
      at = name_end;
      continue;
    }
    at = cite->end;
    cites.push_back(std::move(*cite));
  }
  return cites;
}

}  // namespace quilo::core
