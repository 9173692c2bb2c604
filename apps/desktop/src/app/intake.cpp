#include "app/intake.hpp"

#include "app/state.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ingest/media/youtube_step.hpp"
#include "quilo/ingest/pdf/office_steps.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "quilo/ingest/steps/shared_steps.hpp"

namespace quilo::desktop {

ingest::StepRegistry build_intake_registry(const AppState& state) {
  // The steps whose services this build holds; the others join as their services do.
  ingest::RegistrySteps steps;
  ingest::media::YoutubeOptions video;
  video.helper_dir = state.tools_dir;
  steps.youtube = std::make_shared<const ingest::media::YoutubeStep>(std::move(video));
  steps.latex = std::make_shared<const ingest::latex::LatexStep>();
  steps.code = std::make_shared<const ingest::code::CodeStep>();

  // PDFs are read with the engine of the state's folder; scanned pages by OCR with the models
  // already in the models folder.
  ingest::PdfReadingOptions reading;
  reading.pdfium_dir = state.pdfium_dir;
  reading.ocr_folder = state.models_dir;
  steps.pdf_reading = [reading] { return std::make_shared<const ingest::FiguresStep>(reading); };
  // Office files become PDFs beside them through the converters on this computer.
  auto converter = std::make_shared<const ingest::media::OfficeConverter>(
      ingest::media::office_converters(), std::nullopt, ingest::media::OfficeConvertMode::LocalOnly);
  steps.pdf_convert = [engine = state.pdfium_dir, converter] {
    return std::make_shared<const ingest::PdfStep>(engine, converter);
  };
  steps.office = [reading] {
    return std::make_shared<const ingest::OfficeStep>(std::make_shared<const ingest::FiguresStep>(reading));
  };

  // The owner's name keeps the person's own name out of guessed titles. Without the search
  // model's service the indexing step stores chunks without vectors (the catch-up adds them).
  ingest::SharedStepsConfig shared_config;
  if (state.profile_path) shared_config.owner = ingest::profile_owner_name(*state.profile_path);
  const ingest::SharedSteps shared = ingest::make_shared_steps(std::move(shared_config));
  steps.text = shared.text;
  steps.sort = shared.common.at(0);
  steps.chunk = shared.common.at(1);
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
