#pragma once
// The security settings of the interface: the content security policy sent with every
// HTML page, its development variant, and how a served page's policy is completed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/gtk/embedded.hpp"

namespace quilo::gtk {

// The origins of the web-font service: its stylesheets and its font files.
inline constexpr std::string_view kFontStylesheetOrigin = "https://fonts.googleapis.com";
inline constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";
// The invoke channel's second form, an http origin under localhost.
inline constexpr std::string_view kInvokeChannelOrigin = "http://ipc.localhost";

// Where the build leaves a nonce in a page: each occurrence gets a fresh number per answer.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILO_STYLE_NONCE__";

struct InterfaceSecurity {
  std::optional<std::string> policy;
  std::optional<std::string> development_policy;
  std::vector<std::string> locked_directives;
  bool freeze_prototypes = false;
  bool file_protocol_enabled = false;
  std::vector<std::filesystem::path> file_protocol_paths;
  std::optional<std::filesystem::path> isolation;
  std::vector<std::string> declared_capabilities;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
  bool global_script_object = false;
};

// The one record of this build.
[[nodiscard]] const InterfaceSecurity& interface_security();

// A policy as directives in their order, each with its sources.
struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};
[[nodiscard]] std::vector<PolicyDirective> split_policy(std::string_view policy);
[[nodiscard]] std::string join_policy(const std::vector<PolicyDirective>& directives);

// Completes `policy` for one page: replaces each script-nonce placeholder in `page` with a
// fresh number from `next_nonce`, then, when there are nonces or hashes, adds "'self'"
// (unless present), the nonces and the script hashes to script-src (created when
// missing). A locked directive receives nothing and its placeholders stay as written.
[[nodiscard]] std::string complete_policy(std::string_view policy, std::span<const PolicyHash> hashes,
                                          std::span<const std::string> locked, std::string& page,
                                          const std::function<std::uint64_t()>& next_nonce);

// A number from the system's random source, for nonces.
[[nodiscard]] std::uint64_t random_nonce();

}  // namespace quilo::gtk
