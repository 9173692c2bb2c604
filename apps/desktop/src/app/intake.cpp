#include "app/intake.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "app/state.hpp"
#include "quilo/core/links.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ingest/media/youtube_step.hpp"
#include "quilo/ingest/meta/http.hpp"
#include "quilo/ingest/meta/step.hpp"
#include "quilo/ingest/pdf/office_steps.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "quilo/ingest/steps/shared_steps.hpp"
#include "quilo/ingest/web/fetch_step.hpp"

namespace quilo::desktop {
namespace {

// The stored link as the fetch step reads it: the link checks of the library say how its
// content is fetched; a link they refuse is read as a web page.
[[nodiscard]] std::optional<ingest::web::LinkFetch> link_fetch(std::string_view url) {
  auto classified = core::classify_link(url);
  if (!classified) return std::nullopt;
  using Fetch = ingest::web::LinkFetch;
  return std::visit(
      [](const auto& how) -> std::optional<Fetch> {
        using H = std::decay_t<decltype(how)>;
        if constexpr (std::is_same_v<H, core::YouTubeFetch>) {
          return Fetch{Fetch::YouTube{how.video_id}};
        } else if constexpr (std::is_same_v<H, core::GoogleFetch>) {
          return Fetch{Fetch::Google{how.file_id, how.export_url, static_cast<Fetch::GoogleFile>(how.file)}};
        } else if constexpr (std::is_same_v<H, core::ArxivFetch>) {
          return Fetch{Fetch::Arxiv{how.id, how.pdf_url}};
        } else if constexpr (std::is_same_v<H, core::DoiFetch>) {
          return Fetch{Fetch::Doi{how.doi}};
        } else {
          return Fetch{Fetch::Web{how.page_url}};
        }
      },
      classified->fetch);
}

}  // namespace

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
  // Links: one fetch client for all of them; a link that gives a PDF is stored and read by a
  // PDF reading step of its own, in the same job.
  const auto services = ingest::meta::MetadataServices::defaults();
  steps.fetch = [fetcher = ingest::web::build_fetch_client(), services, reading]() -> ingest::StepHandle {
    ingest::web::FetchStepDeps deps;
    deps.page_fetcher = fetcher;
    deps.services = ingest::web::MetadataServices{services.crossref, services.arxiv, services.openalex,
                                                  services.unpaywall};
    deps.classify = link_fetch;
    deps.store_pdf = [pdf = std::make_shared<const ingest::FiguresStep>(reading)](
                         const ingest::StepContext& ctx, std::string_view url, std::string_view name,
                         std::string bytes) {
      return ingest::meta::store_fetched_pdf(ingest::meta::FetchedPdfSteps{pdf.get(), nullptr}, ctx, url,
                                             name, bytes);
    };
    return std::make_shared<const ingest::web::FetchStep>(std::move(deps));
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
