#pragma once
// Asking the user for a file to open or a place to save, on the blocking pool: the shell's
// dialog waits there, never on the asynchronous threads. Cancelling is an answer (none).

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "quilo/ipc/command_error.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

using PickAnswer = ipc::CmdResult<std::optional<std::filesystem::path>>;

// One file; an answer that is no local path is an internal error.
asio::awaitable<PickAnswer> pick_file(std::shared_ptr<shell::AppHandle> app, shell::DialogRequest request);

}  // namespace quilo::desktop
