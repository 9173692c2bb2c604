// Passages loaded by chunk id, and their location labels.

#include "quilo/core/cite/passages.hpp"

#include <fmt/format.h>

#include <charconv>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

// A whole decimal number with an optional sign.
std::optional<std::int64_t> whole_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string time_label(std::int64_t stored_ms) {
  std::int64_t t = stored_ms < 0 ? 0 : stored_ms;
  std::int64_t hours = t / 3'600'000, minutes = (t / 60'000) % 60, seconds = (t / 1'000) % 60;
  if (stored_ms < 3'600'000) return fmt::format("{}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

}  // namespace

std::optional<LineAnchor> parse_line_anchor(std::string_view anchor) {
  std::size_t mark = anchor.rfind("#L");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view path = anchor.substr(0, mark);
  if (path.empty()) return std::nullopt;
  for (char32_t c : text::code_points(path))
    if (text::is_white_space(c)) return std::nullopt;
  std::string_view lines = anchor.substr(mark + 2);
  std::size_t dash = lines.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = whole_number(lines.substr(0, dash));
  auto last = whole_number(lines.substr(dash + 1));
  if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
  return LineAnchor{std::string(path), *first, *last};
}

std::optional<std::string> location_label(const Location& location, std::optional<std::string_view> heading) {
  if (location.anchor) {
    if (auto lines = parse_line_anchor(*location.anchor)) {
      if (lines->first == lines->last) return fmt::format("{}:{}", lines->path, lines->first);
      return fmt::format("{}:{}\u2013{}", lines->path, lines->first, lines->last);
    }
  }
  if (location.page_start) {
    if (location.page_end && *location.page_end > *location.page_start)
      return fmt::format("pp. {}\u2013{}", *location.page_start, *location.page_end);
    return fmt::format("p. {}", *location.page_start);
  }
  if (location.start_ms) return time_label(*location.start_ms);
  if (heading && location.anchor) return fmt::format("\u00A7 {}", *heading);
  return std::nullopt;
}

Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(Conn& conn,
                                                                  const std::vector<std::int64_t>& ids) {
  std::string json = fmt::format("[{}]", fmt::join(ids, ","));
  std::unordered_map<std::int64_t, SearchHit> passages;
  auto stmt =
      QUILO_TRY(conn.prepare_cached("SELECT c.id, c.source_id, s.title, s.kind, c.heading, c.text,\n"
                                    "       c.page_start, c.page_end, c.start_ms, c.end_ms, c.anchor, c.seq\n"
                                    "FROM chunks c JOIN sources s ON s.id = c.source_id\n"
                                    "WHERE c.id IN (SELECT value FROM json_each(?1))"));
  QUILO_TRY_VOID(stmt->bind_all(json));
  while (QUILO_TRY(stmt->step())) {
    SearchHit hit;
    hit.chunk_id = QUILO_TRY(stmt->get<std::int64_t>(0));
    hit.source_id = QUILO_TRY(stmt->get<std::string>(1));
    hit.source_title = QUILO_TRY(stmt->get<std::string>(2));
    hit.source_kind = QUILO_TRY(stmt->get<std::string>(3));
    hit.heading = QUILO_TRY(stmt->get<std::optional<std::string>>(4));
    hit.text = QUILO_TRY(stmt->get<std::string>(5));
    hit.location.page_start = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(6));
    hit.location.page_end = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(7));
    hit.location.start_ms = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(8));
    hit.location.end_ms = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(9));
    hit.location.anchor = QUILO_TRY(stmt->get<std::optional<std::string>>(10));
    hit.seq = QUILO_TRY(stmt->get<std::int64_t>(11));
    hit.location.label = location_label(hit.location, hit.heading);
    passages.insert_or_assign(hit.chunk_id, std::move(hit));
  }
  return passages;
}

Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(const Db& db,
                                                                  const std::vector<std::int64_t>& ids) {
  return db.read([&](Conn& c) { return load_passages(c, ids); });
}

}  // namespace quilo::core
