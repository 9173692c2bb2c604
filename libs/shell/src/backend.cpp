#include "quilo/shell/backend.hpp"

namespace quilo::shell {
namespace {
std::unexpected<std::string> not_in_this_shell() {
  return std::unexpected(std::string("this shell cannot do that"));
}
}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<bool, std::string> ShellBackend::window_focused(std::string_view) const {
  return not_in_this_shell();
}
std::expected<bool, std::string> ShellBackend::window_fullscreen(std::string_view) const {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::set_window_fullscreen(std::string_view, bool) {
  return not_in_this_shell();
}
std::expected<double, std::string> ShellBackend::window_scale_factor(std::string_view) const {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::notify_linked(const LinkedNotification&) {
  return not_in_this_shell();
}
bool ShellBackend::has_webview(std::string_view) const { return false; }
std::expected<void, std::string> ShellBackend::create_child_webview(ChildWebViewSpec) {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::webview_navigate(std::string_view, std::string_view) {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::webview_set_bounds(std::string_view, LogicalBounds) {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::webview_show(std::string_view) { return not_in_this_shell(); }
std::expected<void, std::string> ShellBackend::webview_hide(std::string_view) { return not_in_this_shell(); }
std::expected<void, std::string> ShellBackend::webview_close(std::string_view) { return not_in_this_shell(); }
std::expected<void, std::string> ShellBackend::webview_reload(std::string_view) {
  return not_in_this_shell();
}
std::expected<void, std::string> ShellBackend::webview_run_script(std::string_view, std::string_view) {
  return not_in_this_shell();
}
std::expected<std::string, std::string> ShellBackend::webview_url(std::string_view) const {
  return not_in_this_shell();
}
void ShellBackend::register_scheme(std::string, SchemeHandler) {}

void ShellBackend::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard<std::mutex> lock(window_events_mutex_);
  window_events_ = std::move(handler);
}

bool ShellBackend::window_event(std::string_view label, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard<std::mutex> lock(window_events_mutex_);
    handler = window_events_;
  }
  return handler ? handler(label, event) : false;
}

}  // namespace quilo::shell
