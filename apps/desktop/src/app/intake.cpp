#include "app/intake.hpp"

#include "app/state.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/youtube_step.hpp"

namespace quilo::desktop {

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
