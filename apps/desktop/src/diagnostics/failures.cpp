#include "diagnostics/failures.hpp"

#include <mutex>

#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/time.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::desktop::diag {
namespace fs = std::filesystem;

namespace {
// Panicking threads and the dispatch path may record at once; each call rewrites the
// whole file, so one process-wide lock keeps every rewrite whole.
std::mutex g_write_mutex;

fs::path logs_dir(const fs::path& data_dir) { return data_dir / "logs"; }

// Plain write: the file is created or truncated in place (no rename), like the
// failure log's readers expect.
void write_whole(const fs::path& path, const std::string& text) {
  auto file = platform::File::open(path, platform::File::Mode::CreateOrTruncate);
  if (file) (void)file->write_all(text);
}

// Detects a key given twice at the top level of an object.
bool has_duplicate_keys(std::string_view text) {
  bool duplicate = false;
  std::vector<std::string> keys;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      auto k = parsed.get<std::string>();
      for (const auto& seen : keys)
        if (seen == k) duplicate = true;
      keys.push_back(std::move(k));
    }
    return true;
  };
  try {
    auto parsed = nlohmann::json::parse(text, cb);
    (void)parsed;
  } catch (...) { return false; }
  return duplicate;
}
}  // namespace

std::string failure_to_json(const Failure& f) {
  Json j = Json::object();
  j["at"] = f.at;
  j["area"] = f.area;
  j["message"] = f.message;
  j["detail"] = f.detail ? Json(*f.detail) : Json(nullptr);
  j["provider"] = f.provider ? Json(*f.provider) : Json(nullptr);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Failure> failure_from_json(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (...) { return std::nullopt; }
  if (!j.is_object() || has_duplicate_keys(text)) return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto opt_of = [&](const char* key, bool& ok) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  Failure f;
  auto at = text_of("at"), area = text_of("area"), message = text_of("message");
  if (!at || !area || !message) return std::nullopt;
  f.at = *at, f.area = *area, f.message = *message;
  bool ok = true;
  f.detail = opt_of("detail", ok);
  f.provider = opt_of("provider", ok);
  if (!ok) return std::nullopt;
  return f;
}

std::vector<Failure> read_failures(const fs::path& data_dir, std::size_t limit) {
  std::vector<Failure> out;
  auto text = base::read_file(logs_dir(data_dir) / "failures.jsonl");
  if (!text || !base::is_valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto f = failure_from_json(line)) out.push_back(std::move(*f));
  }
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

void write_pending_fix(const fs::path& data_dir, const Failure& failure) {
  write_whole(logs_dir(data_dir) / "pending-fix.json", failure_to_json(failure));
}

void record_failure(const fs::path& data_dir, const Failure& failure) {
  std::error_code ec;
  fs::create_directories(logs_dir(data_dir), ec);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  auto records = read_failures(data_dir, kFailureLogLimit - 1);
  records.push_back(failure);
  std::string text;
  for (const auto& r : records) text += failure_to_json(r) + "\n";
  write_whole(logs_dir(data_dir) / "failures.jsonl", text);
  if (failure.area == "crash") write_pending_fix(data_dir, failure);
}

Failure make_failure(std::string area, std::string message, std::optional<std::string> detail,
                     std::optional<std::string> provider) {
  return Failure{base::now_rfc3339(), std::move(area), std::move(message), std::move(detail),
                 std::move(provider)};
}

}  // namespace quilo::desktop::diag
