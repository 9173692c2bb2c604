// The open findings that one source is the same work as another, and settling them: merging
// the duplicate into the source it copies, or keeping both.
#include <fmt/format.h>

#include <unordered_map>

#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "commands/metadata_commands/duplicate_services.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/duplicates.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::desktop::cmd::metadata_commands {

void from_json(const Json& j, DuplicateResolution& resolution) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (text == "merge") {
      resolution = DuplicateResolution::merge;
      return;
    }
    if (text == "keep_both") {
      resolution = DuplicateResolution::keep_both;
      return;
    }
  }
  throw Json::type_error::create(
      302, fmt::format("unknown resolution {}; expected `merge` or `keep_both`", j.dump()), &j);
}

namespace {

class IntakeDuplicateServices final : public DuplicateServices {
 public:
  explicit IntakeDuplicateServices(std::shared_ptr<ingest::Jobs> jobs) : jobs_(std::move(jobs)) {}
  core::Result<void> purge_source(const core::Db& db, std::string_view id) override {
    return ingest::purge_source(db, id);
  }
  void cancel_source_job(std::string_view id) override {
    if (jobs_) jobs_->cancel_source_job(id);
  }
  void note_library_changed() override {}

 private:
  std::shared_ptr<ingest::Jobs> jobs_;
};

bool is_not_found(const core::CoreError& error) { return error.kind == core::CoreErrorKind::NotFound; }

[[nodiscard]] core::Result<void> forget_record(const core::Db& db, std::string_view source_id) {
  const std::string key = fmt::format("{}{}", core::kDuplicateKeyPrefix, source_id);
  return db.with_writer([&](core::sql::Connection& conn) { return core::delete_setting(conn, key); });
}

[[nodiscard]] core::Result<void> settle(const core::Db& db, DuplicateServices& services,
                                        const std::string& source_id, DuplicateResolution resolution) {
  std::optional<core::Duplicate> record;
  for (auto& note : QUILO_TRY(core::read_metadata_settings(db))) {
    if (note.source_id == source_id) {
      record = std::move(note);
      break;
    }
  }
  if (!record)
    return std::unexpected(core::CoreError::not_found(fmt::format("duplicate of source {}", source_id)));
  if (resolution == DuplicateResolution::keep_both) return forget_record(db, source_id);

  const std::string& kept = record->duplicate_of;
  if (!QUILO_TRY(core::find_source_by(db, "s.id", kept)))
    return std::unexpected(core::CoreError::not_found(fmt::format("source {}", kept)));
  (void)QUILO_TRY(core::restore_source(db, kept));
  // What the person made on the duplicate stays with the kept source; this also refuses a
  // record naming one source twice before that source is trashed and purged.
  QUILO_TRY_VOID(core::carry_over_duplicate(db, kept, source_id, base::now_utc()));
  if (auto trashed = core::soft_delete_source(db, source_id); !trashed && !is_not_found(trashed.error()))
    return std::unexpected(std::move(trashed).error());
  QUILO_TRY_VOID(forget_record(db, source_id));
  // Stopped before the purge, so that no step of its intake writes for a source being removed.
  services.cancel_source_job(source_id);
  if (auto purged = services.purge_source(db, source_id); !purged && !is_not_found(purged.error()))
    return std::unexpected(std::move(purged).error());
  return {};
}

}  // namespace

std::shared_ptr<DuplicateServices> duplicate_services(const shell::AppHandle& app, const AppState& state) {
  if (auto registered = app.try_state<DuplicateServices>()) return registered;
  return std::make_shared<IntakeDuplicateServices>(state.jobs);
}

asio::awaitable<ipc::CmdResult<std::vector<DuplicateItem>>> list_duplicates(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state) {
  auto work = [](core::Db& db) -> core::Result<std::vector<DuplicateItem>> {
    const auto sources = QUILO_TRY(core::list_library_sources(db));
    std::unordered_map<std::string_view, std::string_view> titles;
    titles.reserve(sources.size());
    for (const auto& source : sources) titles.emplace(source.id, source.title);
    std::vector<DuplicateItem> out;
    for (auto& note : QUILO_TRY(core::read_metadata_settings(db))) {
      auto kept = titles.find(note.duplicate_of);
      if (kept == titles.end() || !titles.contains(note.source_id)) continue;
      out.push_back(DuplicateItem{std::move(note.source_id), std::move(note.duplicate_of), std::move(note.by),
                                  std::move(note.value), std::move(note.found_at),
                                  std::string(kept->second)});
    }
    return out;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<void>> resolve_duplicate(std::shared_ptr<shell::AppHandle> app,
                                                        std::shared_ptr<AppState> state,
                                                        std::string source_id,
                                                        DuplicateResolution resolution) {
  auto services = duplicate_services(*app, *state);
  auto work = [services, id = std::move(source_id), resolution](core::Db& db) {
    return settle(db, *services, id, resolution);
  };
  auto settled = co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
  if (settled) services->note_library_changed();
  co_return settled;
}

}  // namespace quilo::desktop::cmd::metadata_commands
