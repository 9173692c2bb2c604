#pragma once
// The application context: everything the shell is given at start that is fixed when the
// program is built, put together once per process before any window exists.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/json.hpp"
#include "quilo/base/url.hpp"
#include "quilo/gtk/access.hpp"
#include "quilo/gtk/config.hpp"
#include "quilo/gtk/embedded.hpp"
#include "quilo/gtk/security.hpp"

namespace quilo::gtk {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // build metadata, empty when there is none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "MAJOR.MINOR.PATCH", then optionally "-" and a pre-release, "+" and build metadata
// (dot-separated identifiers of ASCII letters, digits and "-"; numbers without leading
// zeros); or why the text is none.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  WindowOptions main_window;
  base::Url development_server;
  InterfaceSecurity security;
  Json plugins;
  PackageInfo package;
  const AccessTable* access = nullptr;
  const EmbeddedFileTable* files = nullptr;
};

// The constants the context is made of; the build's own by default.
struct ContextInputs {
  std::string_view version;
  std::string_view development_server = kDevelopmentServer;
};

// Builds the context; a constant that does not parse is named in the failure.
[[nodiscard]] std::expected<AppContext, std::string> generate_context(const EmbeddedFileTable& files,
                                                                      const ContextInputs& inputs);

// Builds it on a thread of its own with an 8 MiB stack and waits for it. A failure is the
// line to write before ending with status 101.
[[nodiscard]] std::expected<AppContext, std::string> generate_context_on_own_thread(
    const EmbeddedFileTable& files, const ContextInputs& inputs);

inline constexpr int kContextFailureStatus = 101;

}  // namespace quilo::gtk
