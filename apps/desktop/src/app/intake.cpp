#include "app/intake.hpp"

#include "app/state.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ingest/media/youtube_step.hpp"
#include "quilo/ingest/pdf/office_steps.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"

namespace quilo::desktop {

ingest::StepRegistry build_intake_registry(const AppState& state) {
  // The steps whose services this build holds; the others join as their services do.
  ingest::RegistrySteps steps;
  // PDFs are read with the engine of the resource folder (else QUILO_PDFIUM_DIR, else the
  // system's search) and the OCR models already in the model folder; no model host, vision
  // reader or conversion service is set up yet, so Office files fall back to their own text
  // unless QUILO_OFFICE_CONVERT allows the local converters.
  ingest::PdfReadingOptions reading;
  reading.pdfium_dir = state.pdfium_dir;
  reading.ocr_folder = state.models_dir;
  auto make_reading = [reading]() -> ingest::StepHandle {
    return std::make_shared<const ingest::FiguresStep>(reading);
  };
  steps.pdf_reading = make_reading;
  steps.pdf_convert = [dir = state.pdfium_dir, converter = ingest::media::office_converter_from_env(
                                                   std::nullopt)]() -> ingest::StepHandle {
    return std::make_shared<const ingest::PdfStep>(dir, converter);
  };
  steps.office = [make_reading]() -> ingest::StepHandle {
    return std::make_shared<const ingest::OfficeStep>(make_reading());
  };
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
