// Saved reading positions and the home overview's two lists.

#include "quilo/core/store/home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"

namespace quilo::core {

namespace {

[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> read_count(const Json& v,
                                                                                 std::string_view key) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  if (v.is_number_integer() && !v.is_number_unsigned())
    return std::optional<std::int64_t>{v.get<std::int64_t>()};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::optional<std::int64_t>{static_cast<std::int64_t>(u)};
  }
  return std::unexpected(fmt::format("`{}` must be a whole number within 64 bits, not {}", key, v.dump()));
}

[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_anchor(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
  return std::unexpected(fmt::format("`anchor` must be a string, not {}", v.dump()));
}

}  // namespace

std::expected<Position, std::string> position_from_json(const Json& value) {
  Position p;
  const Json null_value;
  auto fill = [&](const Json& page, const Json& ms,
                  const Json& anchor) -> std::expected<Position, std::string> {
    auto pg = read_count(page, "page");
    if (!pg) return std::unexpected(pg.error());
    auto m = read_count(ms, "ms");
    if (!m) return std::unexpected(m.error());
    auto a = read_anchor(anchor);
    if (!a) return std::unexpected(a.error());
    return Position{*pg, *m, std::move(*a)};
  };
  if (value.is_object()) {
    auto get = [&](const char* key) -> const Json& {
      auto it = value.find(key);
      return it == value.end() ? null_value : *it;
    };
    return fill(get("page"), get("ms"), get("anchor"));
  }
  if (value.is_array()) {
    if (value.size() > 3) return std::unexpected(std::string("a position has at most three elements"));
    auto at = [&](std::size_t i) -> const Json& { return i < value.size() ? value[i] : null_value; };
    return fill(at(0), at(1), at(2));
  }
  return std::unexpected(fmt::format("a position is an object or an array, not {}", value.type_name()));
}

std::optional<Position> read_position_text(std::string_view text) {
  // A key given twice makes the text unreadable, as the reader of the interface's argument
  // would refuse it; one set of keys per open object.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  auto p = position_from_json(value);
  if (!p) return std::nullopt;
  return std::move(*p);
}

Json position_json(const Position& p) {
  Json json = Json::object();
  json["page"] = p.page;
  json["ms"] = p.ms;
  json["anchor"] = p.anchor;
  return json;
}

std::string position_text(const Position& p) {
  return position_json(p).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string position_time_text(base::SystemTime at) {
  std::string text = base::format_rfc3339(at);  // "…:SS.ffffffZ"
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return text;
  std::string fraction = text.substr(dot + 1, text.size() - dot - 2);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "Z";
}

namespace {

struct HomeRow {
  std::string id;
  std::optional<std::string> added_at;
  std::optional<std::string> position_json;
  std::optional<std::string> position_at;
  std::optional<std::string> session_at;
};

// An instant only for text with a zone (Z or an offset); anything else counts as absent.
[[nodiscard]] std::optional<base::SystemTime> instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::parse_rfc3339(*text);
}

}  // namespace

Result<HomeOverview> home_overview(const Db& db) {
  auto rows = QUILO_TRY(db.with_writer([](sql::Connection& conn) -> Result<std::vector<HomeRow>> {
    auto stmt = QUILO_TRY(conn.prepare(
        "SELECT s.id, s.added_at, s.last_position_json, s.last_position_at, "
        "(SELECT MAX(COALESCE(rs.ended_at, rs.started_at)) FROM reading_sessions rs WHERE rs.source_id = s.id) "
        "FROM sources s WHERE s.deleted_at IS NULL AND s.kind NOT IN ('draft', 'code')"));
    std::vector<HomeRow> out;
    while (QUILO_TRY(stmt.step())) {
      HomeRow r;
      r.id = QUILO_TRY(stmt.get<std::string>(0));
      r.added_at = QUILO_TRY(stmt.get<std::optional<std::string>>(1));
      r.position_json = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
      r.position_at = QUILO_TRY(stmt.get<std::optional<std::string>>(3));
      r.session_at = QUILO_TRY(stmt.get<std::optional<std::string>>(4));
      out.push_back(std::move(r));
    }
    return out;
  }));

  struct Candidate {
    base::SystemTime at;
    const HomeRow* row;
    std::string text;
  };
  std::vector<Candidate> candidates;
  for (const auto& row : rows) {
    auto position_at = instant(row.position_at);
    auto session_at = instant(row.session_at);
    if (!position_at && !session_at) continue;
    // The session wins a tie.
    if (session_at && (!position_at || *session_at >= *position_at))
      candidates.push_back({*session_at, &row, *row.session_at});
    else candidates.push_back({*position_at, &row, *row.position_at});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.row->id > b.row->id;
  });
  HomeOverview out;
  for (std::size_t i = 0; i < candidates.size() && i < kContinueReadingItems; ++i) {
    const auto& c = candidates[i];
    std::optional<Position> position;
    if (c.row->position_json) position = read_position_text(*c.row->position_json);
    out.continue_reading.push_back({c.row->id, c.text, std::move(position)});
  }

  std::vector<std::pair<std::optional<base::SystemTime>, const HomeRow*>> added;
  added.reserve(rows.size());
  for (const auto& row : rows) added.emplace_back(instant(row.added_at), &row);
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second->id > b.second->id;
  });
  for (std::size_t i = 0; i < added.size() && i < kRecentlyAddedItems; ++i)
    out.recently_added.push_back(added[i].second->id);
  return out;
}

namespace {

[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> read_pairs(const Db& db,
                                                                                  std::string_view sql) {
  return db.read([&](Conn& conn) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = QUILO_TRY(conn.prepare(sql));
    std::vector<std::pair<std::string, std::string>> out;
    while (QUILO_TRY(stmt.step()))
      out.emplace_back(QUILO_TRY(stmt.get<std::string>(0)), QUILO_TRY(stmt.get<std::string>(1)));
    return out;
  });
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> citation_pairs(const Db& db) {
  return read_pairs(db,
                    "SELECT DISTINCT r.source_id, r.cited_source_id FROM source_references r "
                    "JOIN sources a ON a.id = r.source_id AND a.deleted_at IS NULL "
                    "JOIN sources b ON b.id = r.cited_source_id AND b.deleted_at IS NULL "
                    "WHERE r.source_id <> r.cited_source_id ORDER BY r.source_id, r.cited_source_id");
}

Result<std::vector<std::pair<std::string, std::string>>> draft_citation_pairs(const Db& db) {
  return read_pairs(db,
                    "SELECT d.source_id, c.source_id FROM draft_citations c "
                    "JOIN drafts d ON d.id = c.draft_id AND d.deleted_at IS NULL "
                    "JOIN sources s ON s.id = d.source_id AND s.deleted_at IS NULL "
                    "ORDER BY d.source_id, c.source_id");
}

}  // namespace quilo::core
