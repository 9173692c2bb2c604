#pragma once
// The intake jobs of the application state as the organisation commands use them.

#include <memory>

#include "commands/organisation_commands/services.hpp"

namespace quilo::desktop {
struct AppState;
}

namespace quilo::desktop::cmd::organisation_commands {

// Reads the state's jobs at each call: setup makes them once the runtime is there, and a
// build or run without them starts nothing (a requeue then still marks the source pending).
[[nodiscard]] std::shared_ptr<SourceJobs> state_source_jobs(std::shared_ptr<AppState> state);

}  // namespace quilo::desktop::cmd::organisation_commands
