#include "quilo/gtk/access.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/url.hpp"

namespace quilo::gtk {
namespace {

// Every shell operation, by plug-in; all of them go to the main window's web view.
struct PluginOps {
  std::string_view plugin;
  std::vector<std::string_view> ops;
};

const std::vector<PluginOps>& all_operations() {
  static const std::vector<PluginOps> ops = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu",
        "set_as_window_menu",
        "set_as_windows_menu",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize"}},
  };
  return ops;
}

std::string key(std::string_view plugin, std::string_view op) {
  return fmt::format("plugin:{}|{}", plugin, op);
}

// Operations only the main window has beside the core plug-ins' defaults.
bool main_only(std::string_view plugin, std::string_view op) {
  return plugin == "opener" || (plugin == "window" && (op == "start_dragging" || op == "toggle_maximize"));
}

}  // namespace

bool is_plugin_key(std::string_view key) { return key.starts_with(kPluginKeyPrefix); }

std::expected<RemotePattern, std::string> RemotePattern::compile(std::string_view text) {
  constexpr std::string_view kAny = "://*";
  if (!text.ends_with(kAny))
    return std::unexpected(fmt::format("address pattern `{}` is not SCHEME://*", text));
  std::string_view scheme = text.substr(0, text.size() - kAny.size());
  if (scheme.empty()) return std::unexpected(fmt::format("address pattern `{}` has no scheme", text));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::unexpected(fmt::format("address pattern `{}` has an invalid scheme", text));
  RemotePattern p;
  p.text_ = std::string(text);
  p.scheme_ = std::string(scheme);
  return p;
}

bool RemotePattern::matches(std::string_view url) const {
  // The page's address as the URL parser reads it, so that case and spacing tricks in the
  // scheme do not decide the match.
  auto parsed = base::parse_url(url);
  return parsed && parsed->scheme() == scheme_;
}

std::expected<AccessTable, std::string> build_access_table() {
  AccessTable t;
  auto https = RemotePattern::compile("https://*");
  if (!https) return std::unexpected(https.error());
  auto http = RemotePattern::compile("http://*");
  if (!http) return std::unexpected(http.error());
  for (const auto& [plugin, ops] : all_operations()) {
    for (std::string_view op : ops) {
      auto& grants = t.allowed[key(plugin, op)];
      grants.push_back(Grant{std::nullopt, {}, {std::string(kMainLabel)}, std::nullopt});
      if (plugin == "event" && op == "emit") {
        // The web import window's scripts report back only by emitting events, from the
        // program's own pages and from any web page.
        grants.push_back(Grant{std::nullopt, {std::string(kWebImportLabel)}, {}, std::nullopt});
        grants.push_back(Grant{*https, {std::string(kWebImportLabel)}, {}, std::nullopt});
        grants.push_back(Grant{*http, {std::string(kWebImportLabel)}, {}, std::nullopt});
      }
      if (!main_only(plugin, op))
        grants.push_back(Grant{std::nullopt,
                               {},
                               {std::string(kWordAssistantLabel), std::string(kWordPickerLabel)},
                               std::nullopt});
    }
  }
  Scope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(Json{{"url", url}});
  t.global_scopes.emplace("opener", std::move(opener));
  return t;
}

const AccessTable& command_access_table() {
  static const AccessTable table = [] {
    auto built = build_access_table();
    if (!built) quilo::panic(fmt::format("the command access table does not build: {}", built.error()));
    return std::move(*built);
  }();
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<std::vector<const Grant*>, std::string> check_call(const AccessTable& table,
                                                                 std::string_view key, const Caller& caller) {
  auto refused = [&] { return std::unexpected(fmt::format("Command {} not allowed by ACL", key)); };
  if (!is_plugin_key(key) && !caller.remote_url && !table.own_permissions) return std::vector<const Grant*>{};
  auto context_matches = [&](const Grant& g) {
    if (!g.remote) return !caller.remote_url.has_value();
    return caller.remote_url && g.remote->matches(*caller.remote_url);
  };
  if (auto denied = table.denied.find(key); denied != table.denied.end())
    for (const Grant& g : denied->second)
      if (context_matches(g)) return refused();
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return refused();
  std::vector<const Grant*> matching;
  for (const Grant& g : allowed->second) {
    if (!context_matches(g)) continue;
    bool label = false;
    for (const auto& w : g.webviews) label = label || glob_match(w, caller.webview);
    for (const auto& w : g.windows) label = label || glob_match(w, caller.window);
    if (label) matching.push_back(&g);
  }
  if (matching.empty()) return refused();
  return matching;
}

bool remote_page_may_emit(std::string_view event) {
  for (std::string_view prefix : {std::string_view("quilo-web-"), std::string_view("quilo-library-")}) {
    if (!event.starts_with(prefix) || event.size() == prefix.size()) continue;
    for (char c : event)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
  }
  return false;
}

std::expected<void, std::string> opener_allows(const AccessTable& table, std::string_view url) {
  auto scope = table.global_scopes.find("opener");
  if (scope != table.global_scopes.end()) {
    for (const Json& d : scope->second.deny)
      if (d.contains("url") && d["url"].is_string() && glob_match(d["url"].get<std::string>(), url))
        return std::unexpected(fmt::format("Not allowed to open url {}", url));
    for (const Json& a : scope->second.allow)
      if (a.contains("url") && a["url"].is_string() && glob_match(a["url"].get<std::string>(), url))
        return {};
  }
  return std::unexpected(fmt::format("Not allowed to open url {}", url));
}

}  // namespace quilo::gtk
