#include "test_util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quilo::core::testing {

std::filesystem::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "db";
  std::replace(name.begin(), name.end(), '/', '_');
  auto dir = std::filesystem::path(QUILO_TEST_TMP) / "core-db" / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {

std::vector<std::pair<std::string, std::string>> objects(sql::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  auto stmt = conn.prepare(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY type, name");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  return out;
}

std::string collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (space) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string text_or(sql::Statement& s, int i, std::string_view none) {
  return s.is_null(i) ? std::string(none) : s.column_text(i);
}

}  // namespace

std::vector<std::string> dump_schema(sql::Connection& conn) {
  std::vector<std::string> lines;
  for (const auto& [type, name] : objects(conn)) {
    if (type == "table") {
      auto sql_text = conn.query_value<std::string>(
          "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
      const std::string sql = sql_text.value_or(std::nullopt).value_or("");
      if (sql.starts_with("CREATE VIRTUAL TABLE")) {
        lines.push_back(fmt::format("virtual {}: {}", name, collapse(sql)));
        continue;
      }
      // Shadow tables of the full-text indexes belong to the engine.
      if (name.starts_with("chunks_fts_") || name.starts_with("chunks_trigram_")) continue;
      auto cols = conn.prepare(
          fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", name));
      std::string order;
      while (cols && cols->step().value_or(false)) {
        order += (order.empty() ? "" : ", ") + cols->column_text(0);
        lines.push_back(
            fmt::format("table {}: {} {}{}{}{}", name, cols->column_text(0), cols->column_text(1),
                        cols->column_int64(2) ? " NOT NULL" : "",
                        cols->is_null(3) ? "" : " DEFAULT " + cols->column_text(3),
                        cols->column_int64(4) ? fmt::format(" PK{}", cols->column_int64(4)) : ""));
      }
      // The lines above are sorted; the column order is a fact of its own.
      lines.push_back(fmt::format("columns {}: {}", name, order));
      auto fks = conn.prepare(fmt::format(
          "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('{}')", name));
      while (fks && fks->step().value_or(false)) {
        lines.push_back(fmt::format("fk {}.{} -> {}({}) ON DELETE {}", name, fks->column_text(0),
                                    fks->column_text(1), text_or(*fks, 2, "pk"), fks->column_text(3)));
      }
      auto uniques =
          conn.prepare(fmt::format("SELECT name FROM pragma_index_list('{}') WHERE origin = 'u'", name));
      while (uniques && uniques->step().value_or(false)) {
        std::string cols;
        auto xi = conn.prepare(
            fmt::format("SELECT name FROM pragma_index_info('{}') ORDER BY seqno", uniques->column_text(0)));
        while (xi && xi->step().value_or(false)) cols += (cols.empty() ? "" : ", ") + xi->column_text(0);
        lines.push_back(fmt::format("unique {} ({})", name, cols));
      }
      for (auto at = sql.find("CHECK ("); at != std::string::npos; at = sql.find("CHECK (", at + 1)) {
        int depth = 0;
        std::size_t end = at + 6;
        for (; end < sql.size(); ++end) {
          if (sql[end] == '(') ++depth;
          if (sql[end] == ')' && --depth == 0) break;
        }
        lines.push_back(fmt::format("check {}: {}", name, sql.substr(at, end + 1 - at)));
      }
      if (sql.find("WITHOUT ROWID") != std::string::npos)
        lines.push_back(fmt::format("without rowid {}", name));
    } else if (type == "index") {
      auto info = conn.prepare("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
      if (!info || !info->bind_all(name) || !info->step().value_or(false)) continue;
      const std::string table = info->column_text(0);
      const std::string sql = text_or(*info, 1, "");
      std::string cols;
      auto xi = conn.prepare(fmt::format(
          "SELECT name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno", name));
      while (xi && xi->step().value_or(false))
        cols += (cols.empty() ? "" : ", ") + xi->column_text(0) + (xi->column_int64(1) ? " DESC" : "");
      auto uniq = conn.query_value<std::int64_t>(
          fmt::format("SELECT \"unique\" FROM pragma_index_list('{}') WHERE name = ?1", table), name);
      auto where = sql.find(" WHERE ");
      lines.push_back(fmt::format("index {} on {} ({}){}{}", name, table, cols,
                                  uniq.value_or(std::nullopt).value_or(0) ? " UNIQUE" : "",
                                  where == std::string::npos ? "" : sql.substr(where)));
    } else if (type == "view") {
      std::string cols;
      auto c = conn.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", name));
      while (c && c->step().value_or(false)) cols += (cols.empty() ? "" : ", ") + c->column_text(0);
      auto sql = conn.query_value<std::string>(
          "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?1", name);
      lines.push_back(
          fmt::format("view {} ({}): {}", name, cols, collapse(sql.value_or(std::nullopt).value_or(""))));
    } else if (type == "trigger") {
      auto info =
          conn.prepare("SELECT tbl_name, sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
      if (!info || !info->bind_all(name) || !info->step().value_or(false)) continue;
      lines.push_back(
          fmt::format("trigger {} on {}: {}", name, info->column_text(0), collapse(info->column_text(1))));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace quilo::core::testing
