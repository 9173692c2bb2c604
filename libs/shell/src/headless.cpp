#include "quilo/shell/headless.hpp"

#include <cstdlib>

#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"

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

std::expected<void, std::string> HeadlessBackend::failure(std::string_view operation) const {
  if (auto it = failures_.find(operation); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

HeadlessBackend::WebViewRecord* HeadlessBackend::find_webview(std::string_view label) {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : &it->second;
}

void HeadlessBackend::set_focused(std::string_view label, bool focused) {
  std::lock_guard<std::mutex> lock(mutex_);
  focused_.insert_or_assign(std::string(label), focused);
}
void HeadlessBackend::set_fullscreen_state(std::string_view label, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fullscreen_.insert_or_assign(std::string(label), on);
}
void HeadlessBackend::set_scale_factor(double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  scale_ = scale;
}
void HeadlessBackend::fail(std::string operation, std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) failures_.insert_or_assign(std::move(operation), std::move(*error));
  else failures_.erase(operation);
}
std::vector<LinkedNotification> HeadlessBackend::linked_notifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linked_;
}

std::expected<bool, std::string> HeadlessBackend::window_focused(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("focus"));
  if (!windows_.contains(label)) return std::unexpected(std::string("no such window"));
  auto it = focused_.find(label);
  return it != focused_.end() && it->second;
}

std::expected<bool, std::string> HeadlessBackend::window_fullscreen(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("fullscreen"));
  auto it = fullscreen_.find(label);
  return it != fullscreen_.end() && it->second;
}

std::expected<void, std::string> HeadlessBackend::set_window_fullscreen(std::string_view label, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("set_fullscreen"));
  fullscreen_.insert_or_assign(std::string(label), on);
  return {};
}

std::expected<double, std::string> HeadlessBackend::window_scale_factor(std::string_view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("scale"));
  return scale_;
}

std::expected<void, std::string> HeadlessBackend::notify_linked(const LinkedNotification& note) {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("notify_linked"));
  linked_.push_back(note);
  return {};
}

bool HeadlessBackend::has_webview(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webviews_.contains(label);
}

std::expected<void, std::string> HeadlessBackend::create_child_webview(ChildWebViewSpec spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("create"));
  if (!windows_.contains(spec.parent)) return std::unexpected(std::string("no such window"));
  WebViewRecord record;
  record.url = spec.url;
  record.bounds = spec.bounds;
  std::string label = spec.label;
  record.spec = std::move(spec);
  webviews_.insert_or_assign(std::move(label), std::move(record));
  return {};
}

// One operation on an existing web view: the failure set for it, else `f` on its record.
#define QUILO_HEADLESS_WEBVIEW(operation, label, body)                \
  std::lock_guard<std::mutex> lock(mutex_);                           \
  QUILO_TRY_VOID(failure(operation));                                 \
  WebViewRecord* view = find_webview(label);                          \
  if (!view) return std::unexpected(std::string("no such web view")); \
  body;                                                               \
  return {}

std::expected<void, std::string> HeadlessBackend::webview_navigate(std::string_view label,
                                                                   std::string_view url) {
  QUILO_HEADLESS_WEBVIEW("navigate", label, (view->url = url, view->navigations.emplace_back(url)));
}
std::expected<void, std::string> HeadlessBackend::webview_set_bounds(std::string_view label,
                                                                     LogicalBounds bounds) {
  QUILO_HEADLESS_WEBVIEW("bounds", label, view->bounds = bounds);
}
std::expected<void, std::string> HeadlessBackend::webview_show(std::string_view label) {
  QUILO_HEADLESS_WEBVIEW("show", label, view->visible = true);
}
std::expected<void, std::string> HeadlessBackend::webview_hide(std::string_view label) {
  QUILO_HEADLESS_WEBVIEW("hide", label, view->visible = false);
}
std::expected<void, std::string> HeadlessBackend::webview_reload(std::string_view label) {
  QUILO_HEADLESS_WEBVIEW("reload", label, ++view->reloads);
}
std::expected<void, std::string> HeadlessBackend::webview_run_script(std::string_view label,
                                                                     std::string_view script) {
  QUILO_HEADLESS_WEBVIEW("script", label, view->scripts.emplace_back(script));
}
#undef QUILO_HEADLESS_WEBVIEW

std::expected<void, std::string> HeadlessBackend::webview_close(std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("close"));
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::unexpected(std::string("no such web view"));
  webviews_.erase(it);
  return {};
}

std::expected<std::string, std::string> HeadlessBackend::webview_url(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  QUILO_TRY_VOID(failure("url"));
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::unexpected(std::string("no such web view"));
  return it->second.url;
}

void HeadlessBackend::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  schemes_.insert_or_assign(std::move(scheme), std::move(handler));
}

std::optional<HeadlessBackend::WebViewRecord> HeadlessBackend::webview(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

std::optional<SchemeHandler> HeadlessBackend::scheme_handler(std::string_view scheme) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) return std::nullopt;
  return it->second;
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
