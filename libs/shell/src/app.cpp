#include "quilo/shell/app.hpp"

#include <algorithm>
#include <cctype>

#include "quilo/base/error.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::shell {

AppHandle::AppHandle(ShellBackend& backend, AppConfig config, rt::Runtime* runtime)
    : backend_(backend), config_(std::move(config)), runtime_(runtime) {}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (config_.data_dir.empty()) return std::unexpected(std::string("no application data folder is known"));
  return config_.data_dir;
}

rt::Runtime& AppHandle::runtime() const {
  if (!runtime_) quilo::panic("no asynchronous runtime was given to the shell");
  return *runtime_;
}

void AppHandle::emit_named(std::string_view event, const Json& payload) {
  backend_.emit(event, payload);
  std::vector<std::function<void(const Json&)>> matching;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == event) matching.push_back(entry.second);
  }
  for (auto& listener : matching) listener(payload);
}

std::uint64_t AppHandle::listen(std::string name, std::function<void(const Json&)> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(name), std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  listeners_.erase(id);
}

bool is_deep_link(std::string_view text) {
  std::string prefix = std::string(kDeepLinkScheme) + "://";
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string deep_link_text(std::string_view link) {
  std::string text(link);
  std::size_t end = text.find(':');
  for (std::size_t i = 0; i < end && i < text.size(); ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  return text;
}

std::vector<std::string> AppHandle::start_urls() const {
  std::vector<std::string_view> rest;
  for (std::size_t i = 1; i < config_.args.size(); ++i)
    if (config_.args[i] != kHiddenOption) rest.push_back(config_.args[i]);
  if (rest.size() == 1 && is_deep_link(rest[0])) return {deep_link_text(rest[0])};
  return {};
}

std::shared_ptr<ipc::CallContext> AppHandle::call_context(std::string label) {
  auto ctx = std::make_shared<ipc::CallContext>();
  ctx->channels = std::make_shared<WindowChannels>(backend_, label);
  ctx->window_label = std::move(label);
  ctx->states = states_;
  ctx->app = shared_from_this();
  return ctx;
}

void show_main_window(AppHandle& app) {
  if (app.backend().has_window(kMainWindow)) app.backend().show_window(kMainWindow);
}

bool WindowChannels::deliver(std::uint64_t channel, ipc::Response message) {
  std::lock_guard<std::mutex> lock(mutex_);
  return backend_.deliver(label_, channel, message);
}

std::expected<std::shared_ptr<AppHandle>, ipc::Rejection> AppArg::decode(ipc::InvokeRequest& req,
                                                                         std::string_view cmd) const {
  if (!req.ctx || !req.ctx->app) return std::unexpected(Json(ipc::state_missing_text("app", cmd)));
  return std::static_pointer_cast<AppHandle>(req.ctx->app);
}

}  // namespace quilo::shell
