#include "quilo/core/settings.hpp"

#include <chrono>
#include <limits>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/base/uuid.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kSelect = "SELECT value_json FROM settings WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json";

[[nodiscard]] std::optional<Json> parse(const std::string& text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class T>
[[nodiscard]] std::optional<T> shaped(const Json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // An unsigned value past the signed range is not a signed 64-bit integer.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    if (v.is_number_integer()) return v.get<std::int64_t>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

// Exactly YYYY-MM-DD naming a day that exists.
bool is_calendar_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = starts[k]; i < starts[k] + lengths[k]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      parts[k] = parts[k] * 10 + (text[i] - '0');
    }
  }
  const std::chrono::year_month_day day{std::chrono::year{parts[0]},
                                        std::chrono::month{static_cast<unsigned>(parts[1])},
                                        std::chrono::day{static_cast<unsigned>(parts[2])}};
  return day.ok();
}

[[nodiscard]] Result<bool> switch_on_by_default(sql::Connection& conn, std::string_view key) {
  auto v = get_setting_as<bool>(conn, key);
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(true);
}

}  // namespace

Result<std::optional<std::string>> get_setting(sql::Connection& conn, std::string_view key) {
  return conn.query_value<std::string>(kSelect, key);
}

Result<std::optional<std::string>> get_setting(const Db& db, std::string_view key) {
  return db.read([&](sql::Connection& c) { return get_setting(c, key); });
}

Result<void> put_setting(sql::Connection& conn, std::string_view key, std::string_view json_text) {
  auto r = conn.execute(kUpsert, key, json_text);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Result<void> put_setting(const Db& db, std::string_view key, std::string_view json_text) {
  return write_alone(db, [&](Tx& tx) { return put_setting(tx, key, json_text); });
}

Result<void> put_setting_json(sql::Connection& conn, std::string_view key, const Json& value) {
  return put_setting(conn, key, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> set_setting(sql::Connection& conn, std::string_view key,
                         std::optional<std::string_view> json_text) {
  if (!json_text) return delete_setting(conn, key);
  return put_setting(conn, key, *json_text);
}

Result<void> delete_setting(sql::Connection& conn, std::string_view key) {
  auto r = conn.execute("DELETE FROM settings WHERE key = ?1", key);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Result<bool> insert_setting_if_missing(sql::Connection& conn, std::string_view key,
                                       std::string_view json_text) {
  auto r = conn.execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2) ON CONFLICT (key) DO NOTHING",
                        key, json_text);
  if (!r) return std::unexpected(std::move(r).error());
  return *r > 0;
}

Result<std::optional<Json>> get_setting_json(sql::Connection& conn, std::string_view key) {
  auto text = get_setting(conn, key);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<Json>{};
  return parse(**text);
}

Result<std::optional<std::string>> get_service_address(const Db& db, std::string_view key) {
  auto stored = db.read([&](Conn& c) { return get_setting_json(c, key); });
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored || !(*stored)->is_string()) return std::optional<std::string>{};
  return base::service_address((*stored)->get<std::string>());
}

template <class T>
Result<std::optional<T>> get_setting_as(sql::Connection& conn, std::string_view key) {
  auto value = get_setting_json(conn, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<T>{};
  return shaped<T>(**value);
}

template Result<std::optional<bool>> get_setting_as<bool>(sql::Connection&, std::string_view);
template Result<std::optional<std::int64_t>> get_setting_as<std::int64_t>(sql::Connection&, std::string_view);
template Result<std::optional<std::string>> get_setting_as<std::string>(sql::Connection&, std::string_view);
template Result<std::optional<std::vector<std::string>>> get_setting_as<std::vector<std::string>>(
    sql::Connection&, std::string_view);

Result<std::set<std::string>> get_details_tried(sql::Connection& conn) {
  auto ids = get_setting_as<std::vector<std::string>>(conn, "details_tried");
  if (!ids) return std::unexpected(std::move(ids).error());
  if (!*ids) return std::set<std::string>{};
  return std::set<std::string>((*ids)->begin(), (*ids)->end());
}

Result<std::set<std::string>> get_details_tried(const Db& db) {
  return db.with_reader([](sql::Connection& c) { return get_details_tried(c); });
}

Result<std::optional<std::int64_t>> get_reading_goal(sql::Connection& conn) {
  return get_setting_as<std::int64_t>(conn, "reading_goal");
}

Result<void> set_reading_goal(sql::Connection& conn, std::optional<std::int64_t> goal) {
  if (!goal) return delete_setting(conn, "reading_goal");
  if (*goal < 1 || *goal > 50)
    return std::unexpected(CoreError::invalid("the reading goal is 1 to 50 papers a week"));
  return put_setting(conn, "reading_goal", std::to_string(*goal));
}

Result<std::optional<std::string>> get_bibliographies_folder(sql::Connection& conn) {
  return get_setting_as<std::string>(conn, "bibliographies_folder");
}

Result<void> set_bibliographies_folder(sql::Connection& conn, std::string_view folder_id) {
  return put_setting_json(conn, "bibliographies_folder", Json(std::string(folder_id)));
}

Result<std::string> get_citation_style(sql::Connection& conn) {
  auto v = get_setting_as<std::string>(conn, "citation_style");
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v || text::is_blank(**v)) return std::string("apa");
  return **v;
}

Result<std::optional<std::string>> get_writing_folder(sql::Connection& conn) {
  return get_setting_as<std::string>(conn, "writing_folder");
}

Result<std::optional<std::string>> get_notes_vault(sql::Connection& conn) {
  return get_setting_as<std::string>(conn, "notes_vault");
}

Result<PaperStorage> get_paper_storage(sql::Connection& conn) {
  auto v = get_setting_as<std::string>(conn, "paper_storage");
  if (!v) return std::unexpected(std::move(v).error());
  return (*v && **v == "link") ? PaperStorage::Link : PaperStorage::Copy;
}

Result<bool> get_memory_enabled(sql::Connection& conn) {
  return switch_on_by_default(conn, "memory_enabled");
}
Result<bool> get_courses_space(sql::Connection& conn) { return switch_on_by_default(conn, "courses_space"); }
Result<bool> get_import_citation_files(sql::Connection& conn) {
  return switch_on_by_default(conn, "import_citation_files");
}
Result<bool> get_watch_auto_add(sql::Connection& conn) {
  return switch_on_by_default(conn, "watch_auto_add");
}

Result<std::optional<bool>> get_developer_tools(sql::Connection& conn) {
  return get_setting_as<bool>(conn, "developer_tools");
}

Result<bool> get_bibliographies_migrated(sql::Connection& conn) {
  auto v = get_setting_as<bool>(conn, "bibliographies_migrated");
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(false);
}

Result<std::vector<std::string>> get_research_keywords(sql::Connection& conn) {
  auto v = get_setting_as<std::vector<std::string>>(conn, "research_keywords");
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(std::vector<std::string>{});
}

Result<std::optional<std::string>> get_degree_last_update(sql::Connection& conn) {
  auto v = get_setting_as<std::string>(conn, "degree_last_update");
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v || !is_calendar_day(**v)) return std::optional<std::string>{};
  return v;
}

Result<std::int64_t> get_references_parsed_version(sql::Connection& conn) {
  auto v = get_setting_as<std::int64_t>(conn, "references.parsed_version");
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(0);
}

Result<std::string> get_device_id(sql::Connection& conn) {
  // Two first uses at once both insert-if-missing; both then read the one that won.
  const Json fresh(base::new_uuid_v7());
  auto ins = insert_setting_if_missing(conn, "device_id", fresh.dump());
  if (!ins) return std::unexpected(std::move(ins).error());
  auto text = get_setting(conn, "device_id");
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::unexpected(CoreError::database(0, "device_id vanished after it was stored"));
  // The id is stored as a JSON string; a bare text stored otherwise is taken as it is,
  // since replacing it would give this installation a new identity.
  if (auto id = parse(**text); id && id->is_string()) return id->get<std::string>();
  return **text;
}

}  // namespace quilo::core
