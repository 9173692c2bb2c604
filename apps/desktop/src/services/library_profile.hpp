#pragma once
// The home screen's summary of the library, refreshed in the background once the library
// has been quiet for a while: every change asks for a refresh, a burst of requests leads to
// one computation, and the interface hears "library-profile-changed" only when the summary
// really changed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "quilo/base/json_fwd.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/embed/profile.hpp"

namespace quilo::rt {
class Runtime;
}

namespace quilo::desktop {

using MaybeLibraryProfile = std::optional<embed::LibraryProfile>;

// Two summaries are the same when their themes and source count are; the time they were
// computed does not count.
bool same_library_profile(const MaybeLibraryProfile& a, const MaybeLibraryProfile& b);

class LibraryProfileRefresher : public std::enable_shared_from_this<LibraryProfileRefresher> {
 public:
  static constexpr std::string_view kModel = "multilingual-e5-small";
  static constexpr std::chrono::milliseconds kDelay{5000};

  // The stored summary, and a fresh one (which is stored as it is computed).
  struct Computation {
    std::function<core::Result<MaybeLibraryProfile>(const core::Db&)> load_stored;
    std::function<core::Result<MaybeLibraryProfile>(const core::Db&, std::string_view model)> compute;
  };

  LibraryProfileRefresher(std::shared_ptr<const std::filesystem::path> profile_path,
                          std::shared_ptr<core::LibrarySlot> library, rt::Runtime& runtime,
                          std::chrono::milliseconds delay = kDelay, Computation computation = {});

  // Never blocks, never fails: the refresh runs `delay` after the last request of a burst.
  void schedule();
  // The blocking computation: nothing to report, the fresh summary to report (none when the
  // library no longer has one), or the failure.
  [[nodiscard]] core::Result<std::optional<MaybeLibraryProfile>> refresh();
  // Filled once by setup; later calls are ignored. Until then refreshes notify nobody.
  void set_on_changed(std::function<void(const MaybeLibraryProfile&)> callback);

 private:
  // Takes its owner as a parameter, so the coroutine holds it from the moment it is made: a
  // refresher let go before the runtime first runs the coroutine stays alive until it ends.
  static asio::awaitable<void> run_after_delay(std::shared_ptr<LibraryProfileRefresher> self,
                                               std::uint64_t request);

  std::shared_ptr<const std::filesystem::path> profile_path_;
  std::shared_ptr<core::LibrarySlot> library_;
  rt::Runtime& runtime_;
  std::chrono::milliseconds delay_;
  Computation computation_;
  std::atomic<std::uint64_t> generation_{0};
  base::Mutex<std::function<void(const MaybeLibraryProfile&)>> on_changed_;
};

// What changes of the library call: never blocks, never fails.
inline void schedule_library_profile_refresh(LibraryProfileRefresher& refresher) { refresher.schedule(); }
[[nodiscard]] inline core::Result<std::optional<MaybeLibraryProfile>> refresh_library_profile(
    LibraryProfileRefresher& refresher) {
  return refresher.refresh();
}

// The event's payload: the summary's JSON object, or null.
Json library_profile_payload(const MaybeLibraryProfile& profile);

}  // namespace quilo::desktop
