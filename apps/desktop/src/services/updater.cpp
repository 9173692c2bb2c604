#include "services/updater.hpp"

#include "app/state.hpp"
#include "quilo/log/log.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::updater";
}

std::optional<std::string> update_attempt(shell::AppHandle& app, PendingUpdate& pending,
                                          UpdaterPlugin& plugin) {
  if (auto held = pending.slot.lock(); held && (*held)->has_value()) return std::nullopt;
  auto updater = plugin.build();
  if (!updater) return "unavailable: " + updater.error();
  auto offer = (*updater)->check();
  if (!offer) return "check failed: " + offer.error();
  if (!*offer) return std::nullopt;
  std::string version = (*offer)->version;
  QLOG_INFO("updater: {} available, downloading", version);
  auto bytes = (*updater)->download(**offer);
  if (!bytes) return "download failed: " + bytes.error();
  {
    auto slot = pending.slot.lock();
    if (!slot) return std::string("lock poisoned");
    **slot = PendingUpdateInfo{version, std::move(*bytes)};
  }
  QLOG_INFO("updater: {} ready, waiting for the user", version);
  app.emit(ipc::EventName("update-ready"), Json(version));
  return std::nullopt;
}

asio::awaitable<void> updater_task(std::shared_ptr<shell::AppHandle> app,
                                   std::shared_ptr<PendingUpdate> pending,
                                   std::shared_ptr<UpdaterPlugin> plugin, std::chrono::milliseconds pause) {
  while (true) {
    if (auto failed = update_attempt(*app, *pending, *plugin)) QLOG_INFO("updater: {}", *failed);
    co_await rt::sleep(pause);
  }
}

}  // namespace quilo::desktop
