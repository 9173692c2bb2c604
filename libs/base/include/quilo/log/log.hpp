#pragma once
// Structured logging: lines with time, level, target and message (and key=value fields),
// filtered per target by the longest matching directive prefix.
//
// Each .cpp names its target once:
//   namespace { constexpr std::string_view kLogTarget = "quilo_core::db"; }
// then logs with QLOG_INFO("opened {}", path) or QLOG_WARN_F({{"source_id", id}}, "...", ...).

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Directives such as "warn,quilo_voice=info,quilo_desktop_lib::setup=debug": a bare level
// is the default; target=level applies to every target that begins with that text (so
// "a::b" is covered by "a"), the longest matching directive winning. Levels are read
// without regard to case; empty pieces are ignored.
class Filter {
 public:
  // Fails on the first piece that does not parse.
  [[nodiscard]] static std::expected<Filter, std::string> parse_strict(std::string_view directives);
  // Skips pieces that do not parse.
  static Filter parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;
  Level default_level() const { return default_; }

 private:
  Level default_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;  // longest first
};

inline constexpr std::string_view kDefaultFilter =
    "warn,quilo_voice=info,quilo_ai=info,quilo_desktop_lib=info,onnxruntime=info";

// The filter built from kDefaultFilter; `reason` (why no override was taken) is dropped.
// Never fails.
Filter init_tracing(std::string_view reason = {});

// The filter from the QUILO_LOG environment variable when it is set and every directive
// parses, else init_tracing(). The overload takes the variable's value (null: unset).
Filter init_filter();
Filter init_filter(const char* override_value);

enum class Writer : std::uint8_t { File, Console };

// A structured field; any value fmt can format is written with "{}".
struct Field {
  std::string name;
  std::string value;
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  template <class V>
  Field(std::string_view n, const V& v) : name(n), value(fmt::format("{}", v)) {}
};
using Fields = std::vector<Field>;

// Whether console lines are coloured for this value of NO_COLOR (null: unset): unset,
// empty or not valid UTF-8 keeps colour; any other value turns it off.
bool colour_from_no_color(const char* value);

// One line, newline included. The file layout is
//   2026-01-31T09:05:07.000123Z  INFO quilo_desktop_lib::setup: msg k=v
// and the console layout leaves out the target and may colour the time and level.
std::string format_file_line(std::string_view timestamp, std::string_view target, Level level,
                             const Fields& fields, std::string_view message);
std::string format_console_line(std::string_view timestamp, Level level, const Fields& fields,
                                std::string_view message, bool colour);

// A filter and where its lines go. Writes are synchronous (one write and flush per line,
// under a lock), so a panic hook may log and find the line on disk.
class Logger {
 public:
  // File: plain lines to `out`. Console: `out` (stdout when null), coloured when `colour`.
  Logger(Filter filter, Writer writer, std::FILE* out, bool colour);
  bool enabled(std::string_view target, Level level) const { return filter_.enabled(target, level); }
  void write(std::string_view target, Level level, const Fields& fields, std::string_view message) const;

 private:
  Filter filter_;
  Writer writer_;
  std::FILE* out_;
  bool colour_;
};

// Installs the process's logger once; later calls return false and change nothing.
// File: plain lines to `out` (a null `out` falls back to the console). Console: `out` or
// stdout, no target, coloured unless NO_COLOR is set and non-empty.
bool install(Filter filter, Writer writer, std::FILE* out = nullptr);
bool installed();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, const Fields& fields, std::string_view message);

// Routes the process's log lines to `logger` for the guard's lifetime, installed logger
// or not; for tests. Guards nest; the logger must outlive the guard.
class ScopedLoggerOverride {
 public:
  explicit ScopedLoggerOverride(const Logger& logger);
  ~ScopedLoggerOverride();
  ScopedLoggerOverride(const ScopedLoggerOverride&) = delete;
  ScopedLoggerOverride& operator=(const ScopedLoggerOverride&) = delete;

 private:
  const Logger* previous_;
};

}  // namespace quilo::log

namespace quilo::log::detail {
template <class... Args>
void write_fields(std::string_view target, Level level, const Fields& fields,
                  fmt::format_string<Args...> format, Args&&... args) {
  ::quilo::log::write(target, level, fields, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace quilo::log::detail

// The arguments (fields included) are evaluated only when the level is enabled.
#define QUILO_LOG_AT(level, ...)                                          \
  do {                                                                    \
    if (::quilo::log::enabled(kLogTarget, level))                         \
      ::quilo::log::detail::write_fields(kLogTarget, level, __VA_ARGS__); \
  } while (0)

#define QLOG_ERROR(...) QUILO_LOG_AT(::quilo::log::Level::Error, {}, __VA_ARGS__)
#define QLOG_WARN(...) QUILO_LOG_AT(::quilo::log::Level::Warn, {}, __VA_ARGS__)
#define QLOG_INFO(...) QUILO_LOG_AT(::quilo::log::Level::Info, {}, __VA_ARGS__)
#define QLOG_DEBUG(...) QUILO_LOG_AT(::quilo::log::Level::Debug, {}, __VA_ARGS__)
#define QLOG_TRACE(...) QUILO_LOG_AT(::quilo::log::Level::Trace, {}, __VA_ARGS__)
// QLOG_WARN_F({{"source_id", id}, {"attempt", n}}, "embedding failed: {}", err)
#define QLOG_ERROR_F(...) QUILO_LOG_AT(::quilo::log::Level::Error, __VA_ARGS__)
#define QLOG_WARN_F(...) QUILO_LOG_AT(::quilo::log::Level::Warn, __VA_ARGS__)
#define QLOG_INFO_F(...) QUILO_LOG_AT(::quilo::log::Level::Info, __VA_ARGS__)
#define QLOG_DEBUG_F(...) QUILO_LOG_AT(::quilo::log::Level::Debug, __VA_ARGS__)
#define QLOG_TRACE_F(...) QUILO_LOG_AT(::quilo::log::Level::Trace, __VA_ARGS__)
