#include "app/intake.hpp"

#include "app/state.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/youtube_step.hpp"

namespace quilo::desktop {

ingest::ProgressSink source_progress_emitter(std::weak_ptr<shell::AppHandle> app, SourceProgressHooks hooks) {
  auto shared = std::make_shared<const SourceProgressHooks>(std::move(hooks));
  return [app = std::move(app), hooks = std::move(shared)](ingest::SourceProgress report) {
    const bool ready = report.stage == ingest::SourceStage::ready;
    const bool failed = report.stage == ingest::SourceStage::failed;
    if (ready) {
      if (hooks->refresh_library_profile) hooks->refresh_library_profile();
      if (hooks->wake_details_host) hooks->wake_details_host();
    }
    if ((ready || failed) && hooks->import_completed) hooks->import_completed(failed);
    if (auto handle = app.lock())
      handle->emit_named(kSourceProgressEvent, ingest::source_progress_json(report));
  };
}

ingest::StepRegistry build_intake_registry(const AppState& state) {
  // The steps whose services this build holds; the others join as their services do.
  ingest::RegistrySteps steps;
  ingest::media::YoutubeOptions video;
  video.helper_dir = state.tools_dir;
  steps.youtube = std::make_shared<const ingest::media::YoutubeStep>(std::move(video));
  steps.latex = std::make_shared<const ingest::latex::LatexStep>();
  steps.code = std::make_shared<const ingest::code::CodeStep>();
  return ingest::build_step_registry(steps);
}

void start_intake(AppState& state, rt::Runtime& runtime) {
  if (!state.progress_cell) state.progress_cell = std::make_shared<ingest::ProgressCell>();
  state.jobs =
      ingest::Jobs::create(runtime, build_intake_registry(state), ingest::forward_to(state.progress_cell));
}

void stop_intake(AppState& state) {
  if (state.jobs) (void)state.jobs->shutdown();
}

}  // namespace quilo::desktop
