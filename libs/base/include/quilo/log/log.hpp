#pragma once
// Structured logging: lines with time, level, target and message (and key=value fields),
// filtered per target by the longest matching directive prefix.
//
// Each .cpp names its target once:
//   namespace { constexpr std::string_view kLogTarget = "quilo_core::db"; }
// then logs with QLOG_INFO("opened {}", path) or QLOG_WARN_F({{"source_id", id}}, "...", ...).

#include <fmt/format.h>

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
// is the default; target=level applies to that target and every target below it
// ("a::b" is below "a"), the longest matching prefix winning.
class Filter {
 public:
  static std::expected<Filter, std::string> parse_strict(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;
  Level default_level() const { return default_; }

 private:
  Level default_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;  // longest first
};

inline constexpr std::string_view kDefaultFilter =
    "warn,quilo_voice=info,quilo_ai=info,quilo_desktop_lib=info,onnxruntime=info";

// The filter from the QUILO_LOG environment variable when it parses, else the default.
Filter init_filter();

enum class Writer : std::uint8_t { File, Console };

// Installs the process's logger once; later calls return false and change nothing.
// File: plain lines to `out`. Console: stdout, no target, coloured unless NO_COLOR is set
// and non-empty.
bool install(Filter filter, Writer writer, std::FILE* out = nullptr);
bool installed();

using Fields = std::vector<std::pair<std::string, std::string>>;

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, const Fields& fields, std::string_view message);

}  // namespace quilo::log

#define QUILO_LOG_AT(level, fields, ...)                                              \
  do {                                                                                \
    if (::quilo::log::enabled(kLogTarget, level))                                     \
      ::quilo::log::write(kLogTarget, level, fields, ::fmt::format(__VA_ARGS__));     \
  } while (0)

#define QLOG_ERROR(...) QUILO_LOG_AT(::quilo::log::Level::Error, {}, __VA_ARGS__)
#define QLOG_WARN(...) QUILO_LOG_AT(::quilo::log::Level::Warn, {}, __VA_ARGS__)
#define QLOG_INFO(...) QUILO_LOG_AT(::quilo::log::Level::Info, {}, __VA_ARGS__)
#define QLOG_DEBUG(...) QUILO_LOG_AT(::quilo::log::Level::Debug, {}, __VA_ARGS__)
#define QLOG_TRACE(...) QUILO_LOG_AT(::quilo::log::Level::Trace, {}, __VA_ARGS__)
#define QLOG_ERROR_F(fields, ...) QUILO_LOG_AT(::quilo::log::Level::Error, ::quilo::log::Fields fields, __VA_ARGS__)
#define QLOG_WARN_F(fields, ...) QUILO_LOG_AT(::quilo::log::Level::Warn, ::quilo::log::Fields fields, __VA_ARGS__)
#define QLOG_INFO_F(fields, ...) QUILO_LOG_AT(::quilo::log::Level::Info, ::quilo::log::Fields fields, __VA_ARGS__)
#define QLOG_DEBUG_F(fields, ...) QUILO_LOG_AT(::quilo::log::Level::Debug, ::quilo::log::Fields fields, __VA_ARGS__)
