#pragma once
// The intake jobs in the application: the registry of steps this build has and the jobs over
// the application's runtime. Their reports reach the interface through the source-progress
// emitter of app/progress_events.hpp.

#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {

struct AppState;

// The steps of this build, in the registry's order.
[[nodiscard]] ingest::StepRegistry build_intake_registry(const AppState& state);

// Builds the jobs over `runtime`, reporting through the state's progress cell.
void start_intake(AppState& state, rt::Runtime& runtime);
// Stops every job and waits a short time for running steps; nothing without jobs.
void stop_intake(AppState& state);

}  // namespace quilo::desktop
