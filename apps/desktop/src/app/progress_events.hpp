#pragma once
// The events by which background services report to the interface: each service holds a
// callback slot that setup fills with one of these emitters. An emitter turns a report into its
// JSON payload, emits it to every window and in-process listener, and for some reports first
// pokes other services. Emitters never fail: a payload or delivery that fails is dropped.

#include <functional>
#include <memory>
#include <string_view>

#include "quilo/base/json_fwd.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/profile.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

inline constexpr std::string_view kSourceProgressEvent = "source-progress";
inline constexpr std::string_view kIndexProgressEvent = "index-progress";
inline constexpr std::string_view kLibraryProfileChangedEvent = "library-profile-changed";

// What a source report pokes besides the event; each is left empty while its service is not
// part of the build.
struct SourceProgressHooks {
  std::function<void()> refresh_library_profile;      // a source became ready
  std::function<void()> wake_details_host;            // a source became ready
  std::function<void(bool failed)> import_completed;  // a source became ready or failed
};

// For each report: on "ready", the library profile refresh and then the details host's
// wake-up; on "ready" or "failed", the finished-import event; then "source-progress". The
// emitters hold the application weakly (the state that holds them belongs to it); reports
// after the application is gone are dropped.
[[nodiscard]] ingest::ProgressSink source_progress_emitter(std::weak_ptr<shell::AppHandle> app,
                                                           SourceProgressHooks hooks);

// The search model's progress: {"phase":"downloading","received","total" (null when the
// download announces no size)}, {"phase":"embedding","done","total"}, {"phase":"ready"},
// {"phase":"failed","error"}. A ready report asks for a library profile refresh first.
[[nodiscard]] Json index_progress_json(const embed::EmbedEvent& event);
[[nodiscard]] std::function<void(const embed::EmbedEvent&)> index_progress_emitter(
    std::weak_ptr<shell::AppHandle> app, std::function<void()> refresh_library_profile);

// A newly computed library profile, serialised whole.
[[nodiscard]] std::function<void(const embed::LibraryProfile&)> library_profile_emitter(
    std::weak_ptr<shell::AppHandle> app);

}  // namespace quilo::desktop
