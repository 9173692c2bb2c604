#pragma once
// Timestamps as stored and exchanged: UTC RFC 3339 text with exactly six fractional
// digits and the suffix Z ("2025-11-22T10:11:12.123456Z").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::base {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

SystemTime now_utc();
std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();  // format_rfc3339(now_utc())

// Accepts any RFC 3339 date-time: "T" or "t" or a space between date and time,
// 0 to 9 fractional digits (kept to microseconds), and "Z" or a numeric offset.
[[nodiscard]] std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(SystemTime t);

}  // namespace quilo::base
