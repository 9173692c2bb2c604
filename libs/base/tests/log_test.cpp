#include "quilo/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quilo/log/rotate.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quilo_desktop_lib::setup";

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  return out;
}

std::string read_path(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path scratch(std::string_view name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / fmt::format("log-{}", platform::process_id()) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Removes ANSI colour sequences ("ESC [ ... m").
std::string strip_colour(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i = text.find('m', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Whether `text` is a UTC time stamp with six fractional digits: 2026-01-31T09:05:07.000123Z.
bool is_timestamp(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

struct FilterCase {
  std::string_view directives;
  std::string_view target;
  Level level;
  bool enabled;
};

TEST(Filter, LongestMatchingDirectiveDecidesElseTheBareLevel) {
  const FilterCase cases[] = {
      // The built-in list.
      {kDefaultFilter, "quilo_desktop_lib::setup", Level::Info, true},
      {kDefaultFilter, "quilo_desktop_lib::setup", Level::Debug, false},
      {kDefaultFilter, "quilo_core::db", Level::Info, false},
      {kDefaultFilter, "quilo_core::db", Level::Warn, true},
      {kDefaultFilter, "quilo_core::db", Level::Error, true},
      {kDefaultFilter, "onnxruntime", Level::Info, true},
      {kDefaultFilter, "quilo_voice::tts", Level::Info, true},
      // Longest prefix wins, whichever order the directives come in.
      {"quilo_ai=error,quilo_ai::chat=trace", "quilo_ai::chat::stream", Level::Trace, true},
      {"quilo_ai::chat=trace,quilo_ai=error", "quilo_ai::chat::stream", Level::Trace, true},
      {"quilo_ai::chat=trace,quilo_ai=error", "quilo_ai::tools", Level::Warn, false},
      // A prefix is matched as text, as the directive names it.
      {"error,quilo_ai=info", "quilo_ai_extra", Level::Info, true},
      {"error,quilo_ai::chat=info", "quilo_ai", Level::Info, false},
      // A bare level alone; the last bare level counts; case does not matter.
      {"debug", "anything", Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      {"info,trace", "anything", Level::Trace, true},
      {"WARN,Quilo_Core=Debug", "Quilo_Core::x", Level::Debug, true},
      // Without a bare level only errors pass from targets not named.
      {"quilo_ai=trace", "quilo_core", Level::Warn, false},
      {"quilo_ai=trace", "quilo_core", Level::Error, true},
      // A target named twice keeps its last level.
      {"quilo_ai=trace,quilo_ai=warn", "quilo_ai", Level::Info, false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse_strict(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error();
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled)
        << c.directives << " / " << c.target << " / " << level_name(c.level);
  }
}

TEST(Filter, StrictParsingRejectsTheWholeTextOnOneBadPiece) {
  for (std::string_view text : {"verbose", "info,quilo_ai=loud", "quilo_ai", "=info", "quilo ai=info",
                                "quilo_ai[span]=info", "info,quilo_ai=", "", " , "}) {
    auto filter = Filter::parse_strict(text);
    ASSERT_FALSE(filter.has_value()) << "accepted: \"" << text << "\"";
    EXPECT_FALSE(filter.error().empty());
  }
  // Spaces around pieces and empty pieces are not errors.
  auto spaced = Filter::parse_strict(" info , quilo_ai = debug ,,");
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  EXPECT_TRUE(spaced->enabled("quilo_ai", Level::Debug));
  EXPECT_EQ(spaced->default_level(), Level::Info);
}

TEST(Filter, LenientParsingSkipsBadPieces) {
  auto filter = Filter::parse("debug,quilo_ai=loud,quilo_core=error");
  EXPECT_EQ(filter.default_level(), Level::Debug);
  EXPECT_TRUE(filter.enabled("quilo_ai", Level::Debug));
  EXPECT_FALSE(filter.enabled("quilo_core", Level::Warn));
}

TEST(InitFilter, TheOverrideIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* value;
    bool desktop_debug;  // debug from quilo_desktop_lib
    bool core_info;      // info from quilo_core
  };
  const Case cases[] = {
      {nullptr, false, false},                    // unset: the built-in list
      {"debug", true, true},                      // valid: taken
      {"quilo_core=info", false, true},           // valid, no bare level
      {"debug,quilo_core=chatty", false, false},  // one bad piece: built-in list
      {"", false, false},                         // empty: built-in list
  };
  for (const auto& c : cases) {
    Filter filter = init_filter(c.value);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(filter.enabled("quilo_desktop_lib::setup", Level::Debug), c.desktop_debug) << shown;
    EXPECT_EQ(filter.enabled("quilo_core::db", Level::Info), c.core_info) << shown;
    // Every outcome still lets errors through.
    EXPECT_TRUE(filter.enabled("quilo_core::db", Level::Error)) << shown;
  }
}

TEST(InitFilter, ReadsQuiloLogFromTheEnvironment) {
  ::setenv("QUILO_LOG", "quilo_core=trace", 1);
  EXPECT_TRUE(init_filter().enabled("quilo_core::db", Level::Trace));
  ::setenv("QUILO_LOG", "quilo_core=trace,nonsense", 1);
  EXPECT_FALSE(init_filter().enabled("quilo_core::db", Level::Trace));
  EXPECT_TRUE(init_filter().enabled("quilo_desktop_lib", Level::Info));
  ::unsetenv("QUILO_LOG");
  EXPECT_FALSE(init_filter().enabled("quilo_core::db", Level::Info));
}

TEST(LineLayout, FileLinesCarryTimeLevelTargetMessageAndFields) {
  EXPECT_EQ(format_file_line("2026-01-31T09:05:07.000123Z", "quilo_desktop_lib::setup", Level::Info,
                             {{"k", "v"}}, "msg"),
            "2026-01-31T09:05:07.000123Z  INFO quilo_desktop_lib::setup: msg k=v\n");
  EXPECT_EQ(format_file_line("2026-01-31T09:05:07.000123Z", "quilo_core", Level::Error, {}, "x"),
            "2026-01-31T09:05:07.000123Z ERROR quilo_core: x\n");
  EXPECT_EQ(format_file_line("T", "t", Level::Warn, {{"a", 1}, {"b", "two"}}, "m"),
            "T  WARN t: m a=1 b=two\n");
}

TEST(LineLayout, ConsoleLinesLeaveOutTheTargetAndColourOnlyWhenAsked) {
  std::string plain = format_console_line("T", Level::Warn, {{"k", "v"}}, "careful", false);
  EXPECT_EQ(plain, "T  WARN careful k=v\n");
  std::string coloured = format_console_line("T", Level::Warn, {{"k", "v"}}, "careful", true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("WARN"), std::string::npos);
  EXPECT_NE(coloured.find("careful"), std::string::npos);
  // Without the escape sequences it reads as the plain line.
  EXPECT_EQ(strip_colour(coloured), plain);
}

TEST(NoColor, OnlyANonEmptyUnicodeValueTurnsColourOff) {
  EXPECT_TRUE(colour_from_no_color(nullptr));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("ja"));
  EXPECT_FALSE(colour_from_no_color("\xc3\xa9"));     // "é"
  EXPECT_TRUE(colour_from_no_color("\xff"));          // not valid UTF-8: as if unset
  EXPECT_TRUE(colour_from_no_color("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(Logger, FileLinesNeverCarryColourAndDisabledArgumentsAreNotEvaluated) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // Asking for colour on a file writer changes nothing.
    Logger logger(*Filter::parse_strict("warn,quilo_desktop_lib=info"), Writer::File, file, true);
    ScopedLoggerOverride guard(logger);
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    QLOG_DEBUG("hidden {}", count());
    QLOG_INFO_F({{"source_id", "s-1"}, {"attempt", 2}}, "opened {}", "lib.db");
    QLOG_WARN("careful");
    EXPECT_EQ(evaluated, 0);
  }
  std::string text = read_all(file);
  std::fclose(file);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  constexpr std::size_t kStamp = 27;
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  std::string first = text.substr(0, newline + 1);
  std::string second = text.substr(newline + 1);
  ASSERT_GT(second.size(), kStamp) << text;
  EXPECT_TRUE(is_timestamp(first.substr(0, kStamp))) << first;
  EXPECT_EQ(first.substr(kStamp), "  INFO quilo_desktop_lib::setup: opened lib.db source_id=s-1 attempt=2\n");
  EXPECT_TRUE(is_timestamp(second.substr(0, kStamp))) << second;
  EXPECT_EQ(second.substr(kStamp), "  WARN quilo_desktop_lib::setup: careful\n");
}

TEST(Logger, ConsoleWriterColoursUnlessToldNot) {
  for (bool colour : {true, false}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
      Logger logger(Filter::parse("info"), Writer::Console, file, colour);
      logger.write("quilo_core::db", Level::Info, {}, "hello");
    }
    std::string text = read_all(file);
    std::fclose(file);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, colour) << text;
    EXPECT_EQ(text.find("quilo_core"), std::string::npos) << text;
    EXPECT_NE(text.find("hello"), std::string::npos);
  }
}

TEST(Install, TheFirstLoggerStaysAndLaterOnesAreDropped) {
  // Installation is once per process; a repeated run of this test has nothing to show.
  if (installed()) GTEST_SKIP() << "a logger was installed earlier in this process";
  fs::path dir = scratch("install");
  auto first = open_fresh(dir, "first");
  auto second = open_fresh(dir, "second");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(install(*Filter::parse_strict("info"), Writer::File, *first));
  EXPECT_TRUE(installed());
  EXPECT_FALSE(install(*Filter::parse_strict("trace"), Writer::File, *second));
  QLOG_INFO("kept");
  QLOG_DEBUG("filtered by the first filter");
  std::fclose(*second);
  // Written synchronously: on disk as soon as the call returns.
  std::string text = read_path(dir / "first.log");
  EXPECT_NE(text.find(" INFO quilo_desktop_lib::setup: kept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered"), std::string::npos) << text;
  EXPECT_TRUE(read_path(dir / "second.log").empty());
}

TEST(Rotate, TheLastRunsLogBecomesThePreviousOne) {
  fs::path dir = scratch("rotate");
  std::ofstream(dir / "quilo.log") << "run two\n";
  std::ofstream(dir / "quilo.previous.log") << "run one\n";
  std::ofstream(dir / "quilo.native.log") << "native two\n";

  auto file = rotate_and_open(dir, "quilo");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::fputs("run three\n", *file);
  std::fclose(*file);
  EXPECT_EQ(read_path(dir / "quilo.previous.log"), "run two\n");
  EXPECT_EQ(read_path(dir / "quilo.log"), "run three\n");

  auto native = rotate_and_open(dir, "quilo.native");
  ASSERT_TRUE(native.has_value());
  std::fclose(*native);
  EXPECT_EQ(read_path(dir / "quilo.native.previous.log"), "native two\n");
  EXPECT_TRUE(read_path(dir / "quilo.native.log").empty());

  // Nothing to rotate: the old previous log stays and a fresh log is made.
  fs::path empty = scratch("rotate-empty");
  std::ofstream(empty / "quilo.previous.log") << "older\n";
  auto fresh = rotate_and_open(empty, "quilo");
  ASSERT_TRUE(fresh.has_value());
  std::fclose(*fresh);
  EXPECT_EQ(read_path(empty / "quilo.previous.log"), "older\n");
  EXPECT_TRUE(fs::exists(empty / "quilo.log"));

  // A missing folder is an error, not a crash.
  EXPECT_FALSE(rotate_and_open(dir / "absent", "quilo").has_value());
}

}  // namespace
}  // namespace quilo::log
