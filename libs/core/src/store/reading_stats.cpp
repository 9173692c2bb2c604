// Progress figures from reading sessions, and the helpers of the statistics texts.

#include "quilo/core/store/reading_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/neighbours.hpp"

namespace quilo::core {

std::optional<Date> local_date_of(std::string_view stored_time) {
  auto t = base::parse_rfc3339(stored_time);
  if (!t) return std::nullopt;
  auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  std::time_t tt = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  // The computer's time zone; UTC when it cannot be determined.
  if (!localtime_r(&tt, &tm) && !gmtime_r(&tt, &tm)) return std::nullopt;
  return Date{std::chrono::year{tm.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
              std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string format_date(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

namespace {

struct SessionRow {
  std::string id, title;
  std::optional<std::string> ended_at;
  std::string started_at;
  std::int64_t active_seconds;
};

[[nodiscard]] Result<std::vector<SessionRow>> read_session_rows(Conn& conn) {
  std::vector<SessionRow> rows;
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT s.id, s.title, r.ended_at, r.started_at, r.active_seconds "
                             "FROM reading_sessions r JOIN sources s ON s.id = r.source_id "
                             "WHERE s.deleted_at IS NULL AND s.kind NOT IN ('draft', 'code') "
                             "ORDER BY s.id, coalesce(r.ended_at, r.started_at), r.id"));
  while (QUILO_TRY(stmt.step())) {
    SessionRow row;
    row.id = QUILO_TRY(stmt.get<std::string>(0));
    row.title = QUILO_TRY(stmt.get<std::string>(1));
    row.ended_at = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
    row.started_at = QUILO_TRY(stmt.get<std::string>(3));
    row.active_seconds = QUILO_TRY(stmt.get<std::int64_t>(4));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ReadPaper> papers_read(const std::vector<SessionRow>& rows, Date first, Date last) {
  std::unordered_map<std::string, std::int64_t> totals;
  std::vector<ReadPaper> out;
  for (const auto& row : rows) {
    std::int64_t& total = totals[row.id];
    std::int64_t previous = total;
    total = previous + row.active_seconds;
    if (!(previous < kReadThresholdSeconds && total >= kReadThresholdSeconds)) continue;
    auto date = local_date_of(row.ended_at.value_or(row.started_at));
    if (date && first <= *date && *date <= last) out.push_back({row.id, row.title, format_date(*date)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ReadPaper& a, const ReadPaper& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.title < b.title;
  });
  return out;
}

}  // namespace

Result<std::vector<ReadPaper>> papers_read_between(Conn& conn, Date first, Date last) {
  return papers_read(QUILO_TRY(read_session_rows(conn)), first, last);
}

Result<std::vector<ReadPaper>> papers_read_between(const Db& db, Date first, Date last) {
  // The rows are counted after the reader went back to the pool.
  return papers_read(QUILO_TRY(db.read([](Conn& c) { return read_session_rows(c); })), first, last);
}

Result<std::optional<std::int64_t>> get_reading_goal(const Db& db) {
  return db.read([](Conn& c) { return get_reading_goal(c); });
}

std::string reading_goal_clause(std::optional<std::int64_t> goal, double weeks,
                                const std::map<std::string, std::string>& template_pieces,
                                std::string_view default_text) {
  if (!goal) return std::string(default_text);
  double product = std::round(static_cast<double>(*goal) * weeks);  // halves away from zero
  std::int64_t target;
  if (std::isnan(product)) target = 0;
  else if (product >= 9223372036854775807.0) target = std::numeric_limits<std::int64_t>::max();
  else if (product <= -9223372036854775808.0) target = std::numeric_limits<std::int64_t>::min();
  else target = static_cast<std::int64_t>(product);
  std::string piece = template_piece(template_pieces, "reading.goal");
  return fill_placeholders(piece,
                           {{"goal", fmt::format("{}", *goal)}, {"target", fmt::format("{}", target)}});
}

Result<WeeklySessionRow> read_weekly_session_row(const sql::Statement& row) {
  WeeklySessionRow out;
  out.source_id = QUILO_TRY(row.get<std::string>(0));
  out.started_at = QUILO_TRY(row.get<std::string>(1));
  out.active_seconds = QUILO_TRY(row.get<std::int64_t>(2));
  if (auto flag = QUILO_TRY(row.get<std::optional<std::int64_t>>(3))) out.read = *flag == 1;
  return out;
}

std::int64_t count_dates_in_range(const std::vector<std::string>& times, Date first, Date last) {
  std::int64_t n = 0;
  for (const auto& t : times) {
    auto d = local_date_of(t);
    if (d && first <= *d && *d <= last) ++n;
  }
  return n;
}

std::set<Date> local_dates_in_range(const std::vector<std::string>& times, Date first, Date last) {
  std::set<Date> out;
  for (const auto& t : times) {
    auto d = local_date_of(t);
    if (d && first <= *d && *d <= last) out.insert(*d);
  }
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> top_topic_by_reading(
    const std::vector<TopicGroup>& groups, const std::unordered_map<std::string, std::int64_t>& seconds) {
  std::optional<std::pair<std::string, std::int64_t>> best;
  for (const auto& g : groups) {
    std::int64_t total = 0;
    for (const auto& id : g.source_ids)
      if (auto it = seconds.find(id); it != seconds.end()) total += it->second;
    if (total < 1) continue;
    if (!best || total >= best->second) best = std::pair{g.name, total};  // ties: the later group
  }
  return best;
}

std::string format_long_date(Date date) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  return fmt::format("{} {} {}", static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

std::string group_thousands(std::int64_t value) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = fmt::format("{}", magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::int64_t days_since(Date later, Date earlier) {
  return (std::chrono::sys_days(later) - std::chrono::sys_days(earlier)).count();
}

void sort_writing_rows(std::vector<WritingRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const WritingRow& a, const WritingRow& b) {
    if (a.words_written != b.words_written) return a.words_written > b.words_written;
    return a.label < b.label;
  });
}

std::vector<std::pair<std::string, std::string>> writing_row_pairs(const std::vector<WritingRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.draft_id, r.label);
  return out;
}

}  // namespace quilo::core
