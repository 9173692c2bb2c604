#include "app/progress_events.hpp"

#include <type_traits>
#include <variant>

#include "quilo/base/json.hpp"

namespace quilo::desktop {
namespace {
void emit(const std::weak_ptr<shell::AppHandle>& app, std::string_view event, const Json& payload) {
  if (auto handle = app.lock()) handle->emit_named(event, payload);
}
}  // namespace

ingest::ProgressSink source_progress_emitter(std::weak_ptr<shell::AppHandle> app, SourceProgressHooks hooks) {
  auto shared = std::make_shared<const SourceProgressHooks>(std::move(hooks));
  return [app = std::move(app), hooks = std::move(shared)](ingest::SourceProgress report) {
    const bool ready = report.stage == ingest::SourceStage::ready;
    const bool failed = report.stage == ingest::SourceStage::failed;
    if (ready) {
      if (hooks->refresh_library_profile) hooks->refresh_library_profile();
      if (hooks->wake_details_host) hooks->wake_details_host();
    }
    if ((ready || failed) && hooks->import_completed) hooks->import_completed(failed);
    emit(app, kSourceProgressEvent, ingest::source_progress_json(report));
  };
}

Json index_progress_json(const embed::EmbedEvent& event) {
  Json j = Json::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, embed::EmbedDownloading>) {
          j["phase"] = "downloading";
          j["received"] = e.received;
          j["total"] = e.total ? Json(*e.total) : Json(nullptr);
        } else if constexpr (std::is_same_v<E, embed::EmbedEmbedding>) {
          j["phase"] = "embedding";
          j["done"] = e.done;
          j["total"] = e.total;
        } else if constexpr (std::is_same_v<E, embed::EmbedReady>) {
          j["phase"] = "ready";
        } else {
          j["phase"] = "failed";
          j["error"] = e.error;
        }
      },
      event);
  return j;
}

std::function<void(const embed::EmbedEvent&)> index_progress_emitter(
    std::weak_ptr<shell::AppHandle> app, std::function<void()> refresh_library_profile) {
  return
      [app = std::move(app), refresh = std::move(refresh_library_profile)](const embed::EmbedEvent& event) {
        if (std::holds_alternative<embed::EmbedReady>(event) && refresh) refresh();
        emit(app, kIndexProgressEvent, index_progress_json(event));
      };
}

std::function<void(const embed::LibraryProfile&)> library_profile_emitter(
    std::weak_ptr<shell::AppHandle> app) {
  return [app = std::move(app)](const embed::LibraryProfile& profile) {
    Json payload = Json::parse(embed::library_profile_json(profile), nullptr, false);
    if (payload.is_discarded()) return;
    emit(app, kLibraryProfileChangedEvent, payload);
  };
}

}  // namespace quilo::desktop
