#pragma once
// What the group's source files share: the bodies that register_commands binds from
// another file, and the process-wide state of these commands.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch/declarations.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop::cmd::dispatch {

// The version text of the core library that `ping` reports.
inline constexpr std::string_view kCoreVersion = "0.3.4";

// The cancellation token of the running provider test; each test replaces it.
base::Mutex<std::optional<rt::CancellationToken>>& provider_test_cancel_slot();

// Creates (on) or removes (off) an empty marker file below the data folder; every error
// is ignored.
void set_marker_file(shell::AppHandle& app, const std::filesystem::path& relative, bool on);

[[nodiscard]] ipc::CmdResult<void> troubleshoot_record(std::shared_ptr<shell::AppHandle> app,
                                                       std::string area, std::string message,
                                                       std::optional<std::string> detail,
                                                       std::optional<std::string> provider, bool fix);
[[nodiscard]] ipc::CmdResult<std::optional<diag::Failure>> troubleshoot_take_pending(
    std::shared_ptr<shell::AppHandle> app);

}  // namespace quilo::desktop::cmd::dispatch
