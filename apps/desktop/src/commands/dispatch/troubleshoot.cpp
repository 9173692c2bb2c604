// The troubleshooter's two commands: record a failure the interface saw, and hand over
// the failure that waits for a fix (a crash at most once a day per message).
#include <map>

#include "commands/dispatch/bodies.hpp"
#include "diagnostics/failures.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/time.hpp"

namespace quilo::desktop::cmd::dispatch {
namespace fs = std::filesystem;
namespace {

std::map<std::string, std::string> read_handed_over(const fs::path& path) {
  std::map<std::string, std::string> out;
  auto text = base::read_file(path);
  if (!text) return out;
  try {
    Json j = Json::parse(*text);
    if (!j.is_object()) return {};
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) return {};
      out[k] = v.get<std::string>();
    }
  } catch (...) { return {}; }
  return out;
}
}  // namespace

ipc::CmdResult<void> troubleshoot_record(std::shared_ptr<shell::AppHandle> app, std::string area,
                                         std::string message, std::optional<std::string> detail,
                                         std::optional<std::string> provider, bool fix) {
  auto data_dir = app->app_data_dir();
  if (!data_dir) return std::unexpected(ipc::CommandError::invalid(data_dir.error()));
  auto failure =
      diag::make_failure(std::move(area), std::move(message), std::move(detail), std::move(provider));
  diag::record_failure(*data_dir, failure);
  if (fix) diag::write_pending_fix(*data_dir, failure);
  return {};
}

ipc::CmdResult<std::optional<diag::Failure>> troubleshoot_take_pending(
    std::shared_ptr<shell::AppHandle> app) {
  auto data_dir = app->app_data_dir();
  if (!data_dir) return std::unexpected(ipc::CommandError::invalid(data_dir.error()));
  const fs::path logs = *data_dir / "logs";
  std::optional<diag::Failure> record;
  if (auto text = base::read_file(logs / "pending-fix.json")) record = diag::failure_from_json(*text);
  std::error_code ec;
  fs::remove(logs / "pending-fix.json", ec);
  if (!record || record->area != "crash") return record;

  auto handed = read_handed_over(logs / "handed-over.json");
  auto now = base::now_utc();
  for (auto it = handed.begin(); it != handed.end();) {
    auto at = base::parse_rfc3339(it->second);
    bool stale = !at || (now - *at) >= std::chrono::seconds(86'400);
    it = stale ? handed.erase(it) : std::next(it);
  }
  std::optional<diag::Failure> result;
  if (!handed.contains(record->message)) {
    handed[record->message] = base::format_rfc3339(now);
    result = std::move(record);
  }
  Json out = Json::object();
  for (auto& [k, v] : handed) out[k] = v;  // byte order of the names
  (void)base::write_atomic(logs / "handed-over.json",
                           out.dump(-1, ' ', false, Json::error_handler_t::replace));
  return result;
}
}  // namespace quilo::desktop::cmd::dispatch
