#include "app/intake.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "app/state.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/links.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/ingest/code/code_step.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/latex/latex_step.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ingest/media/youtube_step.hpp"
#include "quilo/ingest/meta/step.hpp"
#include "quilo/ingest/ocr/models.hpp"
#include "quilo/ingest/pdf/office_steps.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "quilo/ingest/steps/shared_steps.hpp"
#include "quilo/ingest/web/fetch_step.hpp"

namespace quilo::desktop {

namespace {

namespace meta = ingest::meta;
namespace web = ingest::web;

// Where a link's content is fetched from. An arXiv paper's PDF comes from the export host,
// the host of the export API in the library's settings.
[[nodiscard]] std::optional<web::LinkFetch> classify_for_fetch(std::string_view url,
                                                               const meta::MetadataServices& services) {
  auto link = core::classify_link(url);
  if (!link) return std::nullopt;
  return std::visit(
      [&](const auto& how) -> std::optional<web::LinkFetch> {
        using T = std::decay_t<decltype(how)>;
        if constexpr (std::is_same_v<T, core::YouTubeFetch>) {
          return web::LinkFetch{web::LinkFetch::YouTube{how.video_id}};
        } else if constexpr (std::is_same_v<T, core::GoogleFetch>) {
          return web::LinkFetch{web::LinkFetch::Google{how.file_id, how.export_url,
                                                       static_cast<web::LinkFetch::GoogleFile>(how.file)}};
        } else if constexpr (std::is_same_v<T, core::ArxivFetch>) {
          std::string pdf_url = how.pdf_url;
          if (auto api = base::parse_url(services.arxiv); api && api->origin() != "null")
            pdf_url = api->origin() + "/pdf/" + how.id;
          return web::LinkFetch{web::LinkFetch::Arxiv{how.id, std::move(pdf_url)}};
        } else if constexpr (std::is_same_v<T, core::DoiFetch>) {
          return web::LinkFetch{web::LinkFetch::Doi{how.doi}};
        } else {
          return web::LinkFetch{web::LinkFetch::Web{how.page_url}};
        }
      },
      link->fetch);
}

web::MetadataServices search_services(const meta::MetadataServices& s) {
  return web::MetadataServices{s.crossref, s.arxiv, s.openalex, s.unpaywall};
}

// The registry is built once, before any library is open, while the services' addresses are
// the library's settings and may change between two runs: the steps that reach outside read
// them from the library each time they run.
class MetadataFromSettings final : public ingest::IngestStep {
 public:
  MetadataFromSettings(std::shared_ptr<const meta::MetadataHttp> client, meta::PdfInfoReader read_pdf_info)
      : client_(std::move(client)), read_pdf_info_(std::move(read_pdf_info)) {}
  std::uint8_t stage() const override { return ingest::kStageExtracting; }
  bool reads_text() const override { return false; }
  core::Result<void> run(const ingest::StepContext& ctx) const override {
    return step(QUILO_TRY(meta::read_metadata_services(ctx.db))).run(ctx);
  }
  [[nodiscard]] meta::MetadataStep step(meta::MetadataServices services) const {
    return meta::MetadataStep(std::move(services), client_, read_pdf_info_);
  }

 private:
  std::shared_ptr<const meta::MetadataHttp> client_;
  meta::PdfInfoReader read_pdf_info_;
};

class FetchFromSettings final : public ingest::IngestStep {
 public:
  FetchFromSettings(web::FetchClientHandle pages, std::shared_ptr<const meta::MetadataHttp> client,
                    ingest::StepHandle pdf_reading, std::shared_ptr<const MetadataFromSettings> metadata)
      : pages_(std::move(pages)),
        client_(std::move(client)),
        search_client_(web::pdf_search_metadata(client_)),
        pdf_reading_(std::move(pdf_reading)),
        metadata_(std::move(metadata)) {}
  std::uint8_t stage() const override { return ingest::kStageExtracting; }
  bool reads_text() const override { return true; }
  core::Result<void> run(const ingest::StepContext& ctx) const override {
    const meta::MetadataServices services = QUILO_TRY(meta::read_metadata_services(ctx.db));
    // A PDF that a link returns is read and looked up in the same job, with the same addresses.
    auto metadata = std::make_shared<const meta::MetadataStep>(metadata_->step(services));
    web::FetchStepDeps deps;
    deps.page_fetcher = pages_;
    deps.services = search_services(services);
    deps.metadata_client = search_client_;
    deps.classify = [services](std::string_view url) { return classify_for_fetch(url, services); };
    deps.find_paper_pdf = [](const web::PaperPdfContext& c, const web::PaperPdfRequest& r,
                             const web::StopCheck& stop) { return web::find_paper_pdf(c, r, stop); };
    deps.store_pdf = [reading = pdf_reading_, metadata](const ingest::StepContext& step_ctx,
                                                        std::string_view url, std::string_view file_name,
                                                        std::string bytes) {
      return meta::store_fetched_pdf(meta::FetchedPdfSteps{reading.get(), metadata.get()}, step_ctx, url,
                                     file_name, bytes);
    };
    return web::FetchStep(std::move(deps)).run(ctx);
  }

 private:
  web::FetchClientHandle pages_;
  std::shared_ptr<const meta::MetadataHttp> client_;
  std::shared_ptr<const web::MetadataHttp> search_client_;
  ingest::StepHandle pdf_reading_;
  std::shared_ptr<const MetadataFromSettings> metadata_;
};

// PDFs are read with the OCR models of the models folder; missing ones come from the model
// host that the library's settings name when the step runs.
class PdfReadingFromSettings final : public ingest::IngestStep {
 public:
  PdfReadingFromSettings(ingest::PdfReadingOptions options, std::shared_ptr<net::ModelDownloader> downloader)
      : options_(std::move(options)), downloader_(std::move(downloader)) {}
  std::uint8_t stage() const override { return ingest::kStageExtracting; }
  bool reads_text() const override { return true; }
  core::Result<void> run(const ingest::StepContext& ctx) const override {
    ingest::PdfReadingOptions options = options_;
    if (auto host = QUILO_TRY(core::get_service_address(ctx.db, ingest::kOcrModelHostKey)))
      options.ocr_source = ingest::OcrModelSource{downloader_, std::move(*host)};
    return ingest::FiguresStep(std::move(options)).run(ctx);
  }

 private:
  ingest::PdfReadingOptions options_;
  std::shared_ptr<net::ModelDownloader> downloader_;
};

// Videos are read with the yt-dlp release placed in Quilo's tools folder, else with the
// system's; it is looked for at each run, so a release put there serves from the next video.
// Their pictures come from the image service the library's settings name, else YouTube's.
class YoutubeFromSettings final : public ingest::IngestStep {
 public:
  explicit YoutubeFromSettings(ingest::media::YoutubeOptions options) : options_(std::move(options)) {}
  std::uint8_t stage() const override { return ingest::kStageExtracting; }
  bool reads_text() const override { return true; }
  core::Result<void> run(const ingest::StepContext& ctx) const override {
    ingest::media::YoutubeOptions options = options_;
    if (auto images = QUILO_TRY(core::get_service_address(ctx.db, ingest::media::kYoutubeImageServiceKey)))
      options.image_service = std::move(*images);
    std::error_code ec;
    if (auto placed = options.helper_dir / "yt-dlp";
        !options.helper_dir.empty() && std::filesystem::is_regular_file(placed, ec))
      options.ytdlp = placed;
    return ingest::media::YoutubeStep(std::move(options)).run(ctx);
  }

 private:
  ingest::media::YoutubeOptions options_;
};

}  // namespace

ingest::StepRegistry build_intake_registry(const AppState& state) {
  // The steps whose services this build holds; the others join as their services do.
  ingest::RegistrySteps steps;
  ingest::media::YoutubeOptions video;
  video.helper_dir = state.tools_dir;
  video.thumbnails = net::Client();
  steps.youtube = std::make_shared<const YoutubeFromSettings>(std::move(video));
  steps.latex = std::make_shared<const ingest::latex::LatexStep>();
  steps.code = std::make_shared<const ingest::code::CodeStep>();

  // PDFs are read with the engine of the state's folder; scanned pages by OCR.
  ingest::PdfReadingOptions options;
  options.pdfium_dir = state.pdfium_dir;
  options.ocr_folder = state.models_dir;
  auto reading = [options, models = embed::make_http_model_downloader(net::Client(), {})] {
    return std::make_shared<const PdfReadingFromSettings>(options, models);
  };
  steps.pdf_reading = reading;
  // Office files become PDFs beside them through the converters on this computer.
  auto converter = std::make_shared<const ingest::media::OfficeConverter>(
      ingest::media::office_converters(), std::nullopt, ingest::media::OfficeConvertMode::LocalOnly);
  steps.pdf_convert = [engine = state.pdfium_dir, converter] {
    return std::make_shared<const ingest::PdfStep>(engine, converter);
  };
  // Links are fetched with the one page client and looked up with the process's metadata
  // client; the services' addresses are the opened library's settings.
  auto pages = web::build_fetch_client();
  auto lookups = meta::metadata_http_client();
  auto metadata = std::make_shared<const MetadataFromSettings>(
      lookups, [engine = state.pdfium_dir](const std::filesystem::path& pdf) {
        return meta::read_pdf_info(engine, pdf);
      });
  steps.metadata = metadata;
  steps.fetch = [pages, lookups, metadata, reading] {
    return std::make_shared<const FetchFromSettings>(pages, lookups, reading(), metadata);
  };
  steps.office = [reading] { return std::make_shared<const ingest::OfficeStep>(reading()); };

  // The owner's name keeps the person's own name out of guessed titles. The indexing step
  // embeds through the search model's service; while its model is absent the chunks wait for
  // the service's catch-up. Without the service they are stored without vectors.
  ingest::SharedStepsConfig shared_config;
  if (state.embeddings) shared_config.embedder = ingest::make_source_embedder(state.embeddings);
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
