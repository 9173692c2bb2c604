#pragma once
// The bindings of every command built into this application.

#include <memory>
#include <optional>
#include <string>

#include "quilo/base/mutex.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop::cmd {

inline constexpr std::string_view kCoreVersion = "0.3.4";

void register_system(ipc::CommandTable& table);
void register_troubleshoot(ipc::CommandTable& table);

std::shared_ptr<const ipc::CommandTable> build_command_table();

// The cancellation token of the running provider test; each test replaces it.
base::Mutex<std::optional<rt::CancellationToken>>& provider_test_cancel_slot();

// Creates (on) or removes (off) an empty marker file below the data folder; every error
// is ignored.
void set_marker_file(shell::AppHandle& app, const std::filesystem::path& relative, bool on);

struct PingReply {
  std::string message;
  std::string coreVersion;
};
QUILO_JSON_RECORD(PingReply, message, coreVersion)

ipc::CmdResult<PingReply> ping(std::string message);

}  // namespace quilo::desktop::cmd
