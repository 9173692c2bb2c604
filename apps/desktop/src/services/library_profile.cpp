#include "services/library_profile.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "quilo/base/json.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {

bool same_library_profile(const MaybeLibraryProfile& a, const MaybeLibraryProfile& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->themes == b->themes && a->source_count == b->source_count;
}

Json library_profile_payload(const MaybeLibraryProfile& profile) {
  if (!profile) return Json(nullptr);
  return Json::parse(embed::library_profile_json(*profile));
}

LibraryProfileRefresher::LibraryProfileRefresher(std::shared_ptr<const std::filesystem::path> profile_path,
                                                 std::shared_ptr<core::LibrarySlot> library,
                                                 rt::Runtime& runtime, std::chrono::milliseconds delay,
                                                 Computation computation)
    : profile_path_(std::move(profile_path)),
      library_(std::move(library)),
      runtime_(runtime),
      delay_(delay),
      computation_(std::move(computation)) {
  if (!computation_.load_stored) computation_.load_stored = &embed::load_library_profile;
  if (!computation_.compute) computation_.compute = &embed::compute_library_profile;
}

void LibraryProfileRefresher::set_on_changed(std::function<void(const MaybeLibraryProfile&)> callback) {
  auto slot = on_changed_.lock();
  if (!slot) return;
  if (!**slot) **slot = std::move(callback);
}

void LibraryProfileRefresher::schedule() {
  std::uint64_t request = generation_.fetch_add(1) + 1;
  runtime_.spawn(run_after_delay(shared_from_this(), request));
}

asio::awaitable<void> LibraryProfileRefresher::run_after_delay(std::shared_ptr<LibraryProfileRefresher> self,
                                                               std::uint64_t request) {
  co_await rt::sleep(self->delay_);
  if (self->generation_.load() != request) co_return;  // a later request does the work
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto work = [self] { return self->refresh(); };
  auto done = co_await self->runtime_.spawn_blocking(std::move(work));
  if (!done) {
    fmt::print(stderr, "[library profile] {}\n", done.error().display());
    co_return;
  }
  if (!*done) {
    fmt::print(stderr, "[library profile] {}\n", done->error().display());
    co_return;
  }
  if (!**done) co_return;
  std::function<void(const MaybeLibraryProfile&)> callback;
  if (auto slot = self->on_changed_.lock()) callback = **slot;
  if (callback) callback(***done);
}

core::Result<std::optional<MaybeLibraryProfile>> LibraryProfileRefresher::refresh() {
  auto signed_in = core::load_profile(*profile_path_);
  if (!signed_in) return std::unexpected(std::move(signed_in).error());
  if (!*signed_in) return std::nullopt;
  auto db = core::open_profile_db(*profile_path_, *library_);
  if (!db) return std::unexpected(std::move(db).error());
  auto stored = computation_.load_stored(*db);
  if (!stored) return std::unexpected(std::move(stored).error());
  // A library that never had a summary gets its first one here, which is no change to report.
  if (!*stored) {
    stored = computation_.compute(*db, kModel);
    if (!stored) return std::unexpected(std::move(stored).error());
  }
  auto fresh = computation_.compute(*db, kModel);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  if (same_library_profile(*stored, *fresh)) return std::nullopt;
  return std::optional<MaybeLibraryProfile>(std::move(*fresh));
}

}  // namespace quilo::desktop
