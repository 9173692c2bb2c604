#pragma once
// Progress figures from the reading sessions: which sources were read in a period, the
// reading goal, and the small counting and formatting helpers of the statistics.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// A source counts as read once its reading time reaches this many seconds.
inline constexpr std::int64_t kReadThresholdSeconds = 600;

using Date = std::chrono::year_month_day;

struct ReadPaper {
  std::string source_id;
  std::string title;
  std::string date;  // "YYYY-MM-DD", local
  friend bool operator==(const ReadPaper&, const ReadPaper&) = default;
};

struct WeeklySessionRow {
  std::string source_id;
  std::string started_at;
  std::int64_t active_seconds = 0;
  std::optional<bool> read;
};

struct WritingRow {
  std::string draft_id;
  std::string label;
  std::int64_t words_written = 0;
  std::int64_t words_now = 0;
};

struct TopicGroup {
  std::string name;
  std::vector<std::string> source_ids;
};

// The local calendar date of a stored time, or none when it does not parse.
[[nodiscard]] std::optional<Date> local_date_of(std::string_view stored_time);
std::string format_date(Date date);  // "YYYY-MM-DD"

// On the connection given, or alone (Db::read). The connection form of the goal is the
// settings reader get_reading_goal(sql::Connection&).
[[nodiscard]] Result<std::vector<ReadPaper>> papers_read_between(Conn& conn, Date first, Date last);
[[nodiscard]] Result<std::vector<ReadPaper>> papers_read_between(const Db& db, Date first, Date last);
[[nodiscard]] Result<std::optional<std::int64_t>> get_reading_goal(const Db& db);
// `template_pieces` is the progress update's parsed template.
std::string reading_goal_clause(std::optional<std::int64_t> goal, double weeks,
                                const std::map<std::string, std::string>& template_pieces,
                                std::string_view default_text);
[[nodiscard]] Result<WeeklySessionRow> read_weekly_session_row(const sql::Statement& row);
std::int64_t count_dates_in_range(const std::vector<std::string>& times, Date first, Date last);
std::set<Date> local_dates_in_range(const std::vector<std::string>& times, Date first, Date last);
[[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> top_topic_by_reading(
    const std::vector<TopicGroup>& groups, const std::unordered_map<std::string, std::int64_t>& seconds);
std::string format_long_date(Date date);  // "5 March 2025"
std::string group_thousands(std::int64_t value);
std::int64_t days_since(Date later, Date earlier);
void sort_writing_rows(std::vector<WritingRow>& rows);
std::vector<std::pair<std::string, std::string>> writing_row_pairs(const std::vector<WritingRow>& rows);

}  // namespace quilo::core
