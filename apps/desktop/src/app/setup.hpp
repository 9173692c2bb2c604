#pragma once
// The setup sequence run once when the shell is ready, and the exit handler.

#include <expected>
#include <string>

#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct SetupOptions {
  // Whether background hosts start (the invoke tool runs without them by default).
  bool hosts = true;
};

std::expected<void, std::string> setup_app(shell::AppHandle& app, const SetupOptions& options = {});

enum class RunEvent { Ready, ExitRequested, Exit, Other };
// Acts on Exit only: removes the `running` marker, then stops the services that need it.
void on_run_event(shell::AppHandle& app, RunEvent event);

// The line that describes this run: "Quilo 0.3.4 on linux x86_64 (16 cores; avx true, ...)".
std::string run_description(std::string_view version);

}  // namespace quilo::desktop
