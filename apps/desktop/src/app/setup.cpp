#include "app/setup.hpp"

#include <thread>

#include "app/logs.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "quilo/log/log.hpp"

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
}  // namespace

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
  // 1. The application data folder.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());

  // 2-4. Log files, the check of the previous run, the marker and the panic hooks.
  LogStart logs = start_run_records(*data_dir);

  // 5. Routes and desktop preferences.
  app.manage(std::make_shared<Routes>());
  auto prefs = std::make_shared<DesktopPrefs>();
  prefs->app_json = *data_dir / "app.json";
  prefs->keep_running = read_keep_running(prefs->app_json);
  app.manage(prefs);

  // 6. Deep links at start, and later ones.
  if (auto urls = app.start_urls(); !urls.empty()) handle_deep_link_urls(app, urls);
  std::weak_ptr<shell::AppHandle> weak = app.weak_from_this();
  app.listen(std::string(shell::kDeepLinkEvent), [weak](const Json& payload) {
    auto a = weak.lock();
    if (!a || !payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : payload) {
      if (!u.is_string()) return;
      urls.push_back(u.get<std::string>());
    }
    handle_deep_link_urls(*a, urls);
  });

  // 7. The tray; a failure here fails start-up.
  if (auto tray = build_tray(app); !tray) return std::unexpected(tray.error());

  // 8. Start option: the window stays hidden only for an exact "--hidden".
  bool hidden = false;
  for (const auto& arg : app.args()) hidden = hidden || arg == "--hidden";
  if (!hidden) shell::show_main_window(app);

  // 9. What this run is.
  QLOG_INFO("{}", run_description(app.version()));

  // 10-11. Resource folder and the application state.
  auto state = std::make_shared<AppState>(build_app_state(*data_dir, app.version(), app.resource_dir()));

  // 12-21. Sinks, the details host, the notes-vault watcher, the install report and the
  // telemetry flush belong to subsystems not yet in this build.
  if (options.hosts) {
    not_built("details host");
    not_built("notes-vault watcher");
    not_built("install report");
  }
  if (logs.previous == PreviousRun::Crash)
    QLOG_DEBUG("the crash of the previous run is recorded once telemetry is part of this build");
  if (options.hosts) not_built("telemetry flush");

  // 22. The application state.
  app.manage(state);

  // 23-28. Hosts with their registered state.
  app.manage(std::make_shared<PendingUpdate>());
  if (options.hosts) {
    for (const char* work : {"watch host", "library upkeep", "import host", "sync host loop",
                             "second sync host task", "Word bridge", "Word add-in upkeep", "updater",
                             "weekly host", "AI provider host", "local engine idle watch"})
      not_built(work);
  }
  // 30. Reference files named by the start arguments: no importer in this build.
  return {};
}

void on_run_event(shell::AppHandle& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  if (auto data_dir = app.app_data_dir()) clear_running(*data_dir);
  auto state = app.try_state<AppState>();
  if (!state) return;
  // Usage flush, voice, local engine, terminals, embeddings and intake jobs stop here in
  // this order once their subsystems are part of this build.
}

}  // namespace quilo::desktop
