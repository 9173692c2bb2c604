#include "quilo/shell/headless.hpp"

#include <cstdlib>

#include "quilo/base/encoding.hpp"

namespace quilo::shell {

HeadlessBackend::HeadlessBackend(Sink sink, std::vector<std::string> windows) : sink_(std::move(sink)) {
  for (auto& w : windows) windows_.emplace(std::move(w), false);
}

void HeadlessBackend::set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void HeadlessBackend::out(const Json& line) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  if (sink) sink(line);
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.find(label) != windows_.end();
}

void HeadlessBackend::show_window(std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second = true;
}

void HeadlessBackend::hide_window(std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second = false;
}

bool HeadlessBackend::window_visible(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second;
}

void HeadlessBackend::emit(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = event;
  line["payload"] = payload;
  out(line);
}

bool HeadlessBackend::deliver(std::string_view, std::uint64_t channel, const ipc::Response& message) {
  Json line = Json::object();
  line["channel"] = channel;
  if (auto* json = std::get_if<Json>(&message)) line["payload"] = *json;
  else line["bytesB64"] = base::base64_encode(std::get<ipc::Bytes>(message));
  out(line);
  return true;
}

std::expected<void, std::string> HeadlessBackend::build_tray(TraySpec spec) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tray_ = std::move(spec);
  }
  return {};
}

std::expected<void, std::string> HeadlessBackend::notify(std::string_view title, std::string_view body) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifications_.emplace_back(title, body);
  return {};
}

std::expected<void, std::string> HeadlessBackend::open_uri(std::string_view uri) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.emplace_back(uri);
  }
  Json line = Json::object();
  line["shell"] = "open";
  line["uri"] = uri;
  out(line);
  return {};
}

std::expected<void, std::string> HeadlessBackend::print(std::string_view label) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected("no window `" + std::string(label) + "`");
    printed_.emplace_back(label);
  }
  Json line = Json::object();
  line["shell"] = "print";
  line["window"] = label;
  out(line);
  return {};
}

std::expected<void, std::string> HeadlessBackend::launch(const std::vector<std::string>& argv) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    launched_.push_back(argv);
  }
  Json line = Json::object();
  line["shell"] = "launch";
  line["argv"] = argv;
  out(line);
  return {};
}

DialogAnswer HeadlessBackend::dialog(const DialogRequest&) {
  // QUILO_TEST_DIALOG holds the answer as JSON: null cancels, a text is one path, an
  // array several, a boolean answers a confirmation. Unset cancels.
  const char* setting = std::getenv("QUILO_TEST_DIALOG");
  if (!setting) return std::nullopt;
  try {
    Json answer = Json::parse(setting);
    if (answer.is_null()) return std::nullopt;
    return answer;
  } catch (...) { return Json(std::string(setting)); }
}

int HeadlessBackend::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

bool HeadlessBackend::request_exit(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  exit_cv_.notify_all();
  return true;
}

std::optional<TraySpec> HeadlessBackend::tray() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tray_;
}
std::vector<std::string> HeadlessBackend::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}
std::vector<std::string> HeadlessBackend::printed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return printed_;
}
std::vector<std::vector<std::string>> HeadlessBackend::launched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return launched_;
}
std::vector<std::pair<std::string, std::string>> HeadlessBackend::notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}
std::optional<int> HeadlessBackend::exit_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exit_code_;
}

}  // namespace quilo::shell
