#include "quilo/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "quilo/base/encoding.hpp"
#include "quilo/base/time.hpp"

namespace quilo::log {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

[[nodiscard]] std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A target is a module path: letters, digits, '_' and "::" separators ("-" and "." too,
// which some outside libraries use in their names).
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

struct Directive {
  std::optional<std::string> target;  // none: the bare default level
  Level level;
};

[[nodiscard]] std::expected<Directive, std::string> parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{std::nullopt, *level};
    return std::unexpected(fmt::format("The log directive \"{}\" is not a level.", piece));
  }
  std::string_view target = trim(piece.substr(0, eq));
  std::string_view level_text = trim(piece.substr(eq + 1));
  if (!valid_target(target)) {
    return std::unexpected(fmt::format("The log directive \"{}\" does not name a valid target.", piece));
  }
  auto level = parse_level(level_text);
  if (!level) {
    return std::unexpected(
        fmt::format("The log directive \"{}\" has an unknown level \"{}\".", piece, level_text));
  }
  return Directive{std::string(target), *level};
}

// Splits at commas; `strict` stops at the first piece that does not parse.
std::expected<void, std::string> build(std::string_view text, bool strict, Level& default_level,
                                       std::vector<std::pair<std::string, Level>>& directives) {
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    if (!directive) {
      if (strict) return std::unexpected(directive.error());
      continue;
    }
    any = true;
    if (!directive->target) {
      default_level = directive->level;
      continue;
    }
    // A target named twice keeps its last level.
    auto same = std::find_if(directives.begin(), directives.end(),
                             [&](const auto& d) { return d.first == *directive->target; });
    if (same != directives.end()) same->second = directive->level;
    else directives.emplace_back(std::move(*directive->target), directive->level);
  }
  if (strict && !any) return std::unexpected(std::string("The log filter has no directive."));
  // Longest first, so the first prefix found is the longest one.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return {};
}

void append_fields(std::string& line, const Fields& fields) {
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
}

// The level, right-aligned in five columns.
std::string padded_level(Level level) { return fmt::format("{:>5}", level_name(level)); }

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::mutex g_write_mutex;  // one line at a time, whatever the logger
std::atomic<const Logger*> g_installed{nullptr};
std::atomic<const Logger*> g_override{nullptr};
std::mutex g_install_mutex;

const Logger* current() {
  if (const Logger* o = g_override.load(std::memory_order_acquire)) return o;
  return g_installed.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "ERROR";
}

std::expected<Filter, std::string> Filter::parse_strict(std::string_view directives) {
  Filter filter;
  auto built = build(directives, true, filter.default_, filter.directives_);
  if (!built) return std::unexpected(built.error());
  return filter;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  (void)build(directives, false, filter.default_, filter.directives_);
  return filter;
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& [prefix, allowed] : directives_) {
    if (target.starts_with(prefix)) return level <= allowed;
  }
  return level <= default_;
}

Filter init_tracing(std::string_view /*reason*/) { return Filter::parse(kDefaultFilter); }

Filter init_filter(const char* override_value) {
  if (override_value == nullptr) return init_tracing("QUILO_LOG is not set");
  auto parsed = Filter::parse_strict(override_value);
  if (!parsed) return init_tracing(parsed.error());
  return std::move(*parsed);
}

Filter init_filter() { return init_filter(std::getenv("QUILO_LOG")); }

bool colour_from_no_color(const char* value) {
  if (value == nullptr) return true;
  std::string_view text(value);
  if (text.empty() || !base::is_valid_utf8(text)) return true;
  return false;
}

std::string format_file_line(std::string_view timestamp, std::string_view target, Level level,
                             const Fields& fields, std::string_view message) {
  std::string line = fmt::format("{} {} {}: {}", timestamp, padded_level(level), target, message);
  append_fields(line, fields);
  line += '\n';
  return line;
}

std::string format_console_line(std::string_view timestamp, Level level, const Fields& fields,
                                std::string_view message, bool colour) {
  if (!colour) {
    std::string line = fmt::format("{} {} {}", timestamp, padded_level(level), message);
    append_fields(line, fields);
    line += '\n';
    return line;
  }
  std::string line = fmt::format("{}{}{} {}{}{} {}", kDim, timestamp, kReset, level_colour(level),
                                 padded_level(level), kReset, message);
  for (const auto& field : fields) {
    line += fmt::format(" {}{}{}{}={}{}", kItalic, field.name, kReset, kDim, kReset, field.value);
  }
  line += '\n';
  return line;
}

Logger::Logger(Filter filter, Writer writer, std::FILE* out, bool colour)
    : filter_(std::move(filter)), writer_(writer), out_(out), colour_(colour) {
  if (writer_ == Writer::File && out_ == nullptr) writer_ = Writer::Console;
  if (writer_ == Writer::File) colour_ = false;  // the file never gets colour codes
  if (out_ == nullptr) out_ = stdout;
}

void Logger::write(std::string_view target, Level level, const Fields& fields,
                   std::string_view message) const {
  std::string timestamp = base::now_rfc3339();
  std::string line = writer_ == Writer::File
                         ? format_file_line(timestamp, target, level, fields, message)
                         : format_console_line(timestamp, level, fields, message, colour_);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

bool install(Filter filter, Writer writer, std::FILE* out) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed.load(std::memory_order_acquire) != nullptr) return false;
  bool colour = writer == Writer::Console && colour_from_no_color(std::getenv("NO_COLOR"));
  // Lives for the rest of the process: other threads may be logging through it at exit.
  static const Logger* logger = nullptr;
  logger = new Logger(std::move(filter), writer, out, colour);
  g_installed.store(logger, std::memory_order_release);
  return true;
}

bool installed() { return g_installed.load(std::memory_order_acquire) != nullptr; }

bool enabled(std::string_view target, Level level) {
  const Logger* logger = current();
  return logger != nullptr && logger->enabled(target, level);
}

void write(std::string_view target, Level level, const Fields& fields, std::string_view message) {
  const Logger* logger = current();
  if (logger != nullptr) logger->write(target, level, fields, message);
}

ScopedLoggerOverride::ScopedLoggerOverride(const Logger& logger)
    : previous_(g_override.exchange(&logger, std::memory_order_acq_rel)) {}

ScopedLoggerOverride::~ScopedLoggerOverride() { g_override.store(previous_, std::memory_order_release); }

}  // namespace quilo::log
