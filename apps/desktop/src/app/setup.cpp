#include "app/setup.hpp"

#include <thread>

#include "app/intake.hpp"
#include "app/progress_events.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "commands/organisation_commands/intake_jobs.hpp"
#include "commands/organisation_commands/services.hpp"
#include "commands/source_commands/imports.hpp"
#include "commands/source_commands/raster.hpp"
#include "commands/source_commands/services.hpp"
#include "quilo/base/json.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/log/log.hpp"
#include "services/intake_link.hpp"
#include "services/library_profile.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::setup";

void not_built(std::string_view work) {
  QLOG_DEBUG("background work `{}` is not part of this build; skipped", work);
}

const char* target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// ---- the modules' steps

// Log files, the check of the previous run, the `running` marker and the panic hooks.
[[nodiscard]] std::expected<void, std::string> setup_run_records(StartContext& c) {
  c.previous = start_run_records(c.data_dir).previous;
  return {};
}
// A normal end: the next start records nothing.
void shutdown_run_records(shell::AppHandle& app) {
  if (auto data_dir = app.app_data_dir()) clear_running(*data_dir);
}

[[nodiscard]] std::expected<void, std::string> setup_run_description(StartContext& c) {
  QLOG_INFO("{}", run_description(c.app.version()));
  return {};
}

[[nodiscard]] std::expected<void, std::string> setup_app_state(StartContext& c) {
  c.state = std::make_shared<AppState>(
      build_app_state(c.data_dir, c.app.version(), c.app.resource_dir(), service_base_address()));
  if (c.app.has_runtime()) {
    auto refresher =
        std::make_shared<LibraryProfileRefresher>(c.state->profile_path, c.state->library, c.app.runtime());
    std::weak_ptr<shell::AppHandle> weak = c.app.weak_from_this();
    refresher->set_on_changed([weak](const MaybeLibraryProfile& profile) {
      if (auto app = weak.lock())
        app->emit_named(kLibraryProfileChangedEvent, library_profile_payload(profile));
    });
    c.state->library_profile = refresher;

    start_intake(*c.state, c.app.runtime());
    // The services the emitter pokes (details host, telemetry) join it as they become part
    // of this build.
    SourceProgressHooks hooks;
    hooks.refresh_library_profile = [refresher] { schedule_library_profile_refresh(*refresher); };
    (void)c.state->progress_cell->set(source_progress_emitter(weak, std::move(hooks)));
    c.state->drafts = std::make_shared<DraftIndexer>(retry_with_jobs(c.state->jobs), c.app.runtime());
    c.app.manage(
        std::make_shared<SourceIntakeState>(SourceIntakeState{make_source_intake(weak, c.state->jobs)}));
  }
  if (c.options.hosts) {
    not_built("details host");
    not_built("notes-vault watcher");
  }
  if (c.options.hosts) embed::start_idle_watcher(c.state->embeddings).detach();
  c.app.manage(c.state);
  // What the organisation and home commands reach of other services; members join as their
  // subsystems land.
  auto organisation = std::make_shared<cmd::organisation_commands::OrganisationServices>();
  organisation->jobs = cmd::organisation_commands::state_source_jobs(c.state);
  organisation->embeddings = c.state->embeddings;
  c.app.manage(std::move(organisation));
  c.app.manage(c.state->jobs ? cmd::source_commands::intake_source_services(c.state->jobs)
                             : cmd::source_commands::unwired_source_services());
  c.app.manage(cmd::source_commands::unwired_import_host());
  // The page picture route reads the raster documents the source commands open.
  c.app.manage(std::make_shared<RasterDocumentRegistry>(cmd::source_commands::raster_document_registry()));
  return {};
}

// The state's services stop in this order: usage flush, voice, local engine, terminals,
// embeddings, intake jobs (those of this build).
void shutdown_app_state(shell::AppHandle& app) {
  auto state = app.try_state<AppState>();
  if (!state) return;
  if (state->embeddings) state->embeddings->shut_down();
  stop_intake(*state);
}

[[nodiscard]] std::expected<void, std::string> setup_telemetry(StartContext& c) {
  if (c.options.hosts) not_built("install report");
  if (c.previous == PreviousRun::Crash)
    QLOG_DEBUG("the crash of the previous run is recorded once telemetry is part of this build");
  if (c.options.hosts) not_built("telemetry flush");
  return {};
}

[[nodiscard]] std::expected<void, std::string> setup_updater(StartContext& c) {
  c.app.manage(std::make_shared<PendingUpdate>());
  // On Linux the system's package manager updates Quilo: no updater task runs, nothing is
  // ever pending, and the update commands say that no update is waiting.
  return {};
}

[[nodiscard]] std::expected<void, std::string> setup_background_hosts(StartContext& c) {
  if (c.options.hosts) {
    for (const char* work :
         {"watch host", "library upkeep", "import host", "sync host loop", "second sync host task",
          "Word bridge", "Word add-in upkeep", "weekly host", "AI provider host", "local engine idle watch"})
      not_built(work);
  }
  // Reference files named by the start arguments are imported by the import subsystem,
  // which is not part of this build either.
  return {};
}

constexpr StartModule kModules[] = {
    {"run records", setup_run_records, shutdown_run_records},
    {"window", setup_window},
    {"run description", setup_run_description},
    // The state's services stop here as their subsystems join this build, in this order:
    // usage flush, voice, local engine, terminals, embeddings, intake jobs.
    {"application state", setup_app_state, shutdown_app_state},
    {"telemetry", setup_telemetry},
    {"updater", setup_updater},
    {"background hosts", setup_background_hosts},
};
}  // namespace

std::span<const StartModule> start_modules() { return kModules; }

std::string run_description(std::string_view version) {
  bool avx = false, avx2 = false, fma = false, avx512f = false;
#if defined(__x86_64__)
  __builtin_cpu_init();
  avx = __builtin_cpu_supports("avx");
  avx2 = __builtin_cpu_supports("avx2");
  fma = __builtin_cpu_supports("fma");
  avx512f = __builtin_cpu_supports("avx512f");
#endif
  return fmt::format("Quilo {} on linux {} ({} cores; avx {}, avx2 {}, fma {}, avx512f {})", version,
                     target_arch(), std::thread::hardware_concurrency(), avx, avx2, fma, avx512f);
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, const SetupOptions& options) {
  // Nothing else happens when the data folder cannot be told.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  StartContext context{app, options, *data_dir};
  for (const auto& module : start_modules()) {
    if (auto done = module.setup(context); !done) return done;
  }
  return {};
}

void on_run_event(shell::AppHandle& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  for (const auto& module : start_modules())
    if (module.shutdown) module.shutdown(app);
}

}  // namespace quilo::desktop
