// Import accounts: listing, connecting, syncing, watching and removing them, importing
// reference files, and what every import ends with.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/source_commands/imports.hpp"

#include <fmt/format.h>

#include <system_error>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

namespace {
void imports_changed(shell::AppHandle& app) { app.emit_named("imports-changed", Json(nullptr)); }
}  // namespace

void ImportResult::absorb(ImportResult other) {
  added += other.added;
  references += other.references;
  updated += other.updated;
  matched += other.matched;
  for (auto& title : other.titles) {
    if (titles.size() >= 3) break;
    titles.push_back(std::move(title));
  }
  for (auto& source : other.sources) sources.push_back(std::move(source));
}

ImportSummary import_summary(const ImportResult& result) {
  return {result.added, result.references, result.updated, result.matched, result.titles};
}

ImportAccountItem import_account_item(const core::ImportAccount& a) {
  return {a.id,     a.provider,     a.label,      a.location,  a.watch,
          a.cursor, a.last_sync_at, a.last_error, a.created_at};
}

void queue_imported_sources(shell::AppHandle& app, const core::Db& db, SourceServices& services,
                            ImportResult& result) {
  auto sources = std::move(result.sources);
  result.sources.clear();
  for (const auto& source : sources)
    if (source.index_status != "ready" && source.index_status != "failed")
      services.start_source(db, source, false, kImportSlotClass);
  imports_changed(app);
}

core::Result<ImportResult> record_import_scan(shell::AppHandle& app, const core::Db& db,
                                              SourceServices& services, std::string_view account_id,
                                              core::Result<ImportScan> outcome) {
  if (!outcome) {
    std::string text = outcome.error().display();
    QUILO_TRY_VOID(core::update_import_account_sync(db, account_id, std::nullopt, text));
    imports_changed(app);
    return std::unexpected(std::move(outcome).error());
  }
  std::optional<std::string_view> cursor;
  if (outcome->cursor) cursor = *outcome->cursor;
  QUILO_TRY_VOID(core::update_import_account_sync(db, account_id, cursor, std::nullopt));
  ImportResult result = std::move(outcome->result);
  queue_imported_sources(app, db, services, result);
  return result;
}

Reply<std::vector<ImportAccountItem>> import_accounts(AppPtr app, StatePtr state) {
  auto work = [](core::Db& db) -> core::Result<std::vector<ImportAccountItem>> {
    std::vector<ImportAccountItem> out;
    for (const auto& account : QUILO_TRY(core::list_import_accounts(db)))
      out.push_back(import_account_item(account));
    return out;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<ImportSummary> zotero_connect_local(AppPtr app, StatePtr state, HostPtr host, std::string path) {
  auto work = [app, host, path = std::move(path)](core::Db& db) -> core::Result<ImportSummary> {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path) / "zotero.sqlite", ec))
      return std::unexpected(core::CoreError::invalid(fmt::format("{} isn't a Zotero data folder", path)));
    auto account =
        QUILO_TRY(core::ensure_import_account(db, "zotero_local", "Zotero on this computer", path));
    auto scanned = host->scan_import_sources(*app, db, account.id);
    // The new account is watched whatever its first sync came to.
    host->start_bib_watch(*app);
    if (!scanned) return std::unexpected(std::move(scanned).error());
    return import_summary(*scanned);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<ImportAccountItem> zotero_sign_in(AppPtr app, HostPtr host) {
  auto sign_in = [app, host] { return host->zotero_web_sign_in(*app); };
  auto joined = co_await app->runtime().spawn_blocking(std::move(sign_in));
  if (!joined) co_return std::unexpected(ipc::CommandError::internal(joined.error().display()));
  if (!*joined) co_return std::unexpected(core::command_error_from_core(std::move(*joined).error()));
  co_return import_account_item(**joined);
}

Reply<ImportSummary> import_sync(AppPtr app, StatePtr state, HostPtr host, std::string id) {
  auto work = [app, host, id = std::move(id)](core::Db& db) -> core::Result<ImportSummary> {
    return import_summary(QUILO_TRY(host->scan_import_sources(*app, db, id)));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> import_disconnect(AppPtr app, StatePtr state, HostPtr host, std::string id) {
  auto work = [app, host, id = std::move(id)](core::Db& db) -> core::Result<void> {
    auto account = QUILO_TRY(core::get_import_account(db, id));
    if (account.provider == "zotero_web") host->forget_credentials(account.location);
    QUILO_TRY_VOID(core::delete_import_account(db, id));
    host->start_bib_watch(*app);
    imports_changed(*app);
    return {};
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> import_set_watch(AppPtr app, StatePtr state, HostPtr host, std::string id, bool on) {
  auto work = [id = std::move(id), on](core::Db& db) { return core::set_import_account_watch(db, id, on); };
  auto stored = co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
  if (stored) host->start_bib_watch(*app);
  co_return stored;
}

Reply<std::vector<std::string>> import_pick_files(AppPtr app) {
  auto ask = [app] {
    return app->backend().dialog(
        shell::DialogRequest{shell::DialogRequest::Kind::OpenFiles,
                             "Import references",
                             {"Citation files", "bib", "bibtex", "ris", "enw", "nbib", "xml"}});
  };
  auto answer = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  std::vector<std::string> paths;
  if (const auto& chosen = *answer) {
    if (chosen->is_string()) paths.push_back(chosen->get<std::string>());
    if (chosen->is_array())
      for (const auto& item : *chosen)
        if (item.is_string()) paths.push_back(item.get<std::string>());
  }
  co_return paths;
}

Reply<ImportSummary> import_reference_files(AppPtr app, StatePtr state, ServicesPtr services, HostPtr host,
                                            std::vector<std::string> paths) {
  auto work = [app, services, host, paths = std::move(paths)](core::Db& db) -> core::Result<ImportSummary> {
    ImportResult total;
    for (const auto& path : paths) {
      if (path.empty())
        return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::invalid_argument),
                                                        "cannot make an empty path absolute"));
      auto imported = QUILO_TRY(host->import_bibliography_file(db, path));
      total.absorb(std::move(imported.second));
    }
    queue_imported_sources(*app, db, *services, total);
    host->start_bib_watch(*app);
    return import_summary(total);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

void zotero_cancel_sign_in(std::shared_ptr<ImportHost> host) { host->cancel_sign_in(); }

namespace {

class UnwiredImportHost final : public ImportHost {
 public:
  core::Result<ImportResult> scan_import_sources(shell::AppHandle&, const core::Db&,
                                                 std::string_view) override {
    return std::unexpected(missing());
  }
  void start_bib_watch(shell::AppHandle&) override {}
  core::Result<core::ImportAccount> zotero_web_sign_in(shell::AppHandle&) override {
    return std::unexpected(missing());
  }
  void cancel_sign_in() override {}
  core::Result<std::pair<core::ImportAccount, ImportResult>> import_bibliography_file(
      const core::Db&, const fs::path&) override {
    return std::unexpected(missing());
  }
  void forget_credentials(std::string_view) override {}

 private:
  static core::CoreError missing() {
    return core::CoreError::invalid("importing needs the import host, which this build lacks");
  }
};

}  // namespace

std::shared_ptr<ImportHost> unwired_import_host() { return std::make_shared<UnwiredImportHost>(); }

}  // namespace quilo::desktop::cmd::source_commands
