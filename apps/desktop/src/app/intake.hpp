#pragma once
// The intake jobs in the application: the registry of steps this build has, the jobs over the
// application's runtime, and the emitter that turns each job report into the interface's
// "source-progress" event.

#include <functional>
#include <memory>

#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct AppState;

inline constexpr std::string_view kSourceProgressEvent = "source-progress";

// What a report pokes besides the event; each is left empty while its service is not part
// of the build.
struct SourceProgressHooks {
  std::function<void()> refresh_library_profile;      // a source became ready
  std::function<void()> wake_details_host;            // a source became ready
  std::function<void(bool failed)> import_completed;  // a source became ready or failed
};

// For each report: on "ready", the library profile refresh and then the details host's
// wake-up; on "ready" or "failed", the finished-import event; then "source-progress" to every
// window and listener. Holds the application weakly (the state that holds the emitter belongs
// to the application); reports after the application is gone are dropped.
[[nodiscard]] ingest::ProgressSink source_progress_emitter(std::weak_ptr<shell::AppHandle> app,
                                                           SourceProgressHooks hooks);

// The steps of this build, in the registry's order.
[[nodiscard]] ingest::StepRegistry build_intake_registry(const AppState& state);

// Builds the jobs over `runtime`, reporting through the state's progress cell.
void start_intake(AppState& state, rt::Runtime& runtime);
// Stops every job and waits a short time for running steps; nothing without jobs.
void stop_intake(AppState& state);

}  // namespace quilo::desktop
