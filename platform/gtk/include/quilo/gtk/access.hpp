#pragma once
// Which of the shell's own operations each window may call, and from which pages. The
// program's own invoke commands are not in the table: the program's pages may call them
// from any window, and a remote page may call none of them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"

namespace quilo::gtk {

// Window and web view labels the table names.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWordAssistantLabel = "word-assistant";
inline constexpr std::string_view kWordPickerLabel = "word-picker";
inline constexpr std::string_view kWebImportLabel = "web-import";

// A shell operation's key: "plugin:" and the plug-in's name, "|" and the operation.
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";
[[nodiscard]] bool is_plugin_key(std::string_view key);

// An address pattern of a remote grant: "<scheme>://*", every address of that scheme.
class RemotePattern {
 public:
  [[nodiscard]] static std::expected<RemotePattern, std::string> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
};

struct Grant {
  std::optional<RemotePattern> remote;  // none: the program's own pages only
  std::vector<std::string> windows;     // glob patterns over the calling window's label
  std::vector<std::string> webviews;    // glob patterns over the calling web view's label
  std::optional<std::uint64_t> scope;
};

struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool own_permissions = false;
};

// The table of this build, built once; its patterns compile (a broken constant panics).
[[nodiscard]] const AccessTable& command_access_table();
// The same table built afresh, or why a pattern does not compile.
[[nodiscard]] std::expected<AccessTable, std::string> build_access_table();

// Who calls: the window, the web view and the page (nothing for the program's own pages,
// else the page's address).
struct Caller {
  std::string window;
  std::string webview;
  std::optional<std::string> remote_url;
};

// The grants that allow `key` for `caller`; for an own command from an own page, none are
// needed and the list is empty. A refusal is the text the invoke fails with.
[[nodiscard]] std::expected<std::vector<const Grant*>, std::string> check_call(const AccessTable& table,
                                                                               std::string_view key,
                                                                               const Caller& caller);

// `*` stands for any run of characters; everything else matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// The events a remote page may emit where the table lets it emit at all: the reports of the
// reading windows' page scripts ("quilo-web-…", "quilo-library-…"). Any other name (an
// event of the interface, such as "navigate") would let a web site drive the interface.
[[nodiscard]] bool remote_page_may_emit(std::string_view event);

// Whether the opener may open `url` under its global scope; else the refusal's text.
[[nodiscard]] std::expected<void, std::string> opener_allows(const AccessTable& table, std::string_view url);

}  // namespace quilo::gtk
