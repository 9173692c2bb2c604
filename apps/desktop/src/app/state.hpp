#pragma once
// The application state: one record of shared handles to the application's services,
// registered once at setup and never replaced. Each member guards its own mutable parts.
// Services of subsystems not yet in this build get their members when they land.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/telemetry_start.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/core/profile.hpp"

namespace quilo::embed {
class Embeddings;
}

namespace quilo::ingest {
class Jobs;
class ProgressCell;
}  // namespace quilo::ingest

namespace quilo::desktop {
class LibraryProfileRefresher;
class DraftIndexer;
struct AccountLanguage;

// Locks a mutex whose earlier holder may have failed: the value is used all the same.
template <class T>
base::MutexGuard<T> lock_anyway(base::Mutex<T>& mutex) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  return std::move(locked.error().guard);
}

// The language the application speaks: a supported code, or none for English. The
// features that write or speak read `app`; the AI layer keeps its own copy in `ai`.
struct Languages {
  base::Mutex<std::optional<std::string>> app;
  base::Mutex<std::optional<std::string>> ai;
};

struct AppState {
  std::filesystem::path data_dir;
  std::string version;
  // The folder `pdfium` of the resource folder; none without a resource folder.
  std::optional<std::filesystem::path> pdfium_dir;
  // `embed` of the resource folder, else the relative folder `embed`.
  std::filesystem::path embed_dir;
  std::filesystem::path models_dir;                           // `models` in the data folder
  std::filesystem::path tools_dir;                            // `tools` in the data folder
  std::shared_ptr<const std::filesystem::path> profile_path;  // `profile.json`
  std::size_t model_workers = 2;
  // The telemetry state loaded and repaired at start, with the service's base address;
  // the telemetry service builds on it.
  std::shared_ptr<TelemetryStart> telemetry;
  // The signed-in profile's library database, opened on first use and kept open (over the
  // data folder); open_library_db opens it.
  std::shared_ptr<core::LibrarySlot> library;
  // The main embedding service of the search model (loaded on first need, let go when idle).
  std::shared_ptr<embed::Embeddings> embeddings;
  // The debounced refresh of the home screen's library profile.
  std::shared_ptr<LibraryProfileRefresher> library_profile;
  // The debounced re-index of drafts, writing projects and code folders after their edits.
  std::shared_ptr<DraftIndexer> drafts;
  std::shared_ptr<Languages> languages = std::make_shared<Languages>();
  // The account's language and its sending to the maker's service.
  std::shared_ptr<AccountLanguage> account;
  // Where the intake jobs' reports go once setup has installed the source-progress emitter;
  // until then they are dropped.
  std::shared_ptr<ingest::ProgressCell> progress_cell;
  // The intake jobs (app/intake.hpp); none until setup gives them the runtime.
  std::shared_ptr<ingest::Jobs> jobs;
};

// The signed-in profile's library database: NotFound "signed-in profile" when nobody is
// signed in, else the profile's read failure or the open's failure.
[[nodiscard]] core::Result<core::Db> open_library_db(const AppState& state);

// Half the logical processors, at least 1; 2 when the count is unknown (0).
std::size_t model_worker_count(unsigned processors);

// Never fails; creates no folder but the data folder, where `telemetry.json` is saved.
// `service_base_address` is the maker's service (see service_base_address()).
AppState build_app_state(const std::filesystem::path& data_dir, std::string_view version,
                         const std::optional<std::filesystem::path>& resource_dir,
                         std::optional<std::string> service_base_address);

// The update that the updater downloaded and that waits to be installed.
struct PendingUpdateInfo {
  std::string version;
  std::string bytes;
};
struct PendingUpdate {
  base::Mutex<std::optional<PendingUpdateInfo>> slot;
};

}  // namespace quilo::desktop
