#include "quilo/core/db_command.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "quilo/core/migrations.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kUsage = "usage: quilo db migrate PATH\n";

// Ends a message as a sentence.
std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text.push_back('.');
  return text;
}

int fail(std::FILE* err, const std::filesystem::path& path, const CoreError& e) {
  // Refusals already name the file and say why; engine and I/O failures get the file named.
  if (e.kind == CoreErrorKind::Invalid) {
    std::string text = e.text;
    if (!text.starts_with(path.string()) && !text.empty() && text.front() >= 'a' && text.front() <= 'z')
      text.front() = static_cast<char>(text.front() - 'a' + 'A');
    fmt::print(err, "{}\n", sentence(std::move(text)));
  } else {
    fmt::print(err, "{}\n", sentence(fmt::format("Cannot migrate {}: {}", path.string(), e.display())));
  }
  return 1;
}

int migrate(const std::filesystem::path& path, std::FILE* out, std::FILE* err) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    fmt::print(err, "Cannot migrate {}: it is a folder, not a library database file.\n", path.string());
    return 1;
  }
  auto conn = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  if (!conn) return fail(err, path, conn.error());
  if (auto r = conn->set_busy_timeout(5000); !r) return fail(err, path, r.error());
  // Refuse a foreign or newer file before anything is written to it.
  if (auto v = check_library_database(*conn); !v) return fail(err, path, v.error());
  if (auto mode = conn->pragma_text("journal_mode = WAL"); !mode) return fail(err, path, mode.error());
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return fail(err, path, r.error());
  auto report = run_migrations(*conn);
  if (!report) return fail(err, path, report.error());
  fmt::print(out, "Applied {} migration{} to {}; schema version {}.\n", report->applied,
             report->applied == 1 ? "" : "s", path.string(), report->version);
  return 0;
}

}  // namespace

int run_db_command(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  if (args.size() == 2 && args[0] == "migrate" && !args[1].empty()) return migrate(args[1], out, err);
  fmt::print(err, "{}", kUsage);
  return 2;
}

}  // namespace quilo::core
