#pragma once
// Start-up as a list of modules: each subsystem that takes part in the start gives a set-up
// step and, when it holds something to stop, a shutdown step. `setup_app` runs the set-up
// steps once, in the list's order, when the shell is ready; the exit event runs the
// shutdown steps in the same order.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/logs.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct AppState;

struct SetupOptions {
  // Whether background hosts start (the invoke tool runs without them by default).
  bool hosts = true;
};

// What the set-up steps share while the start runs.
struct StartContext {
  shell::AppHandle& app;
  SetupOptions options;
  std::filesystem::path data_dir;
  // How the previous run ended, as the run records found it.
  PreviousRun previous = PreviousRun::Clean;
  // Built by the application-state module; later modules install their parts into it.
  std::shared_ptr<AppState> state;
};

struct StartModule {
  std::string_view name;
  // Runs once at start; an error ends the start (start-up fails).
  std::expected<void, std::string> (*setup)(StartContext& context);
  // Runs once at the exit event; none for a module with nothing to stop. Each finds what
  // it stops in the application's registered state and does nothing when it is missing.
  void (*shutdown)(shell::AppHandle& app) = nullptr;
};

// The modules in their order. A subsystem joins the start by adding its module here, at
// the place where what it needs is ready: after "application state" for the services that
// live in AppState, and before "background hosts" for anything a host needs.
std::span<const StartModule> start_modules();

// Resolves the data folder, then runs every module's set-up step. The error of the first
// step that fails ends the start.
[[nodiscard]] std::expected<void, std::string> setup_app(shell::AppHandle& app,
                                                         const SetupOptions& options = {});

enum class RunEvent { Ready, ExitRequested, Exit, Other };
// Acts on Exit only: every module's shutdown step, in the modules' order (the run records
// first, so that a stop that hangs or is killed still counts as a normal end).
void on_run_event(shell::AppHandle& app, RunEvent event);

// The line that describes this run: "Quilo 0.3.4 on linux x86_64 (16 cores; avx true, ...)".
std::string run_description(std::string_view version);

}  // namespace quilo::desktop
