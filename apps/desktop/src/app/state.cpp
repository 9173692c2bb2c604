#include "app/state.hpp"

#include <thread>

#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "services/draft_index.hpp"
#include "services/language.hpp"
#include "services/library_profile.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;

std::size_t model_worker_count(unsigned processors) {
  if (processors == 0) return 2;
  return std::max<std::size_t>(1, processors / 2);
}

AppState build_app_state(const fs::path& data_dir, std::string_view version,
                         const std::optional<fs::path>& resource_dir,
                         std::optional<std::string> service_base_address) {
  AppState s;
  s.data_dir = data_dir;
  s.version = std::string(version);
  s.models_dir = data_dir / "models";
  s.tools_dir = data_dir / "tools";
  s.model_workers = model_worker_count(std::thread::hardware_concurrency());
  if (resource_dir) {
    s.pdfium_dir = *resource_dir / "pdfium";
    s.embed_dir = *resource_dir / "embed";
  } else {
    s.embed_dir = "embed";
  }
  s.telemetry = start_telemetry_state(data_dir, version, std::move(service_base_address));
  s.profile_path = std::make_shared<const fs::path>(core::profile_path(data_dir));
  s.library = std::make_shared<core::LibrarySlot>(data_dir);
  // Nothing is loaded until a search or an indexing step needs the model. The model host
  // is a setting of the intake's own downloads; this service only loads what is present.
  embed::LoaderOptions loader;
  loader.models_folder = s.models_dir;
  s.embeddings =
      embed::Embeddings::create({.loader = std::make_shared<embed::OnnxModelLoader>(std::move(loader))});
  s.account = std::make_shared<AccountLanguage>();
  s.progress_cell = std::make_shared<ingest::ProgressCell>();
  return s;
}

core::Result<core::Db> open_library_db(const AppState& state) {
  return core::open_profile_db(*state.profile_path, *state.library);
}

}  // namespace quilo::desktop
