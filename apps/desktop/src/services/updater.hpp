#pragma once
// The background half of updating: look for a newer version, download it and keep it as
// the pending update, and tell the interface with "update-ready"; nothing installs on its
// own. A build whose system's package manager updates it (Linux) starts no such task, and
// its update commands answer that no update is waiting.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct PendingUpdate;

// An update as the updater's check describes it.
struct UpdateOffer {
  std::string version;
};

// The platform's updater: checking, downloading and (elsewhere) installing under its own
// settings.
class Updater {
 public:
  virtual ~Updater() = default;
  [[nodiscard]] virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> download(const UpdateOffer& offer) = 0;
};
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Updater>, std::string> build() = 0;
};

inline constexpr std::chrono::seconds kUpdatePause{120};

// One attempt: nothing when an update is already pending, none is offered or one was made
// pending; else the failure's text ("unavailable: …", "check failed: …", "download failed:
// …", "lock poisoned", "emit failed: …").
[[nodiscard]] std::optional<std::string> update_attempt(shell::AppHandle& app, PendingUpdate& pending,
                                                        UpdaterPlugin& plugin);

// Attempts and pauses for as long as the process lives; a failure is one log line.
asio::awaitable<void> updater_task(std::shared_ptr<shell::AppHandle> app,
                                   std::shared_ptr<PendingUpdate> pending,
                                   std::shared_ptr<UpdaterPlugin> plugin,
                                   std::chrono::milliseconds pause = kUpdatePause);

}  // namespace quilo::desktop
