#pragma once
// What every import ends with: the result record and its merge, the outcome of an account's
// sync recorded on the account, the new sources handed to intake, and "imports-changed".
// The import host (Zotero sync and sign-in, reference files, watching) is reached through
// ImportHost, registered in the shell's state.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/source_commands/services.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/imports.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::shell {
class AppHandle;
}

namespace quilo::desktop::cmd::source_commands {

struct ImportResult {
  std::vector<std::string> titles;    // the first three items added
  std::vector<core::Source> sources;  // created and waiting for intake; never sent
  std::uint64_t added = 0;
  std::uint64_t references = 0;
  std::uint64_t updated = 0;
  std::uint64_t matched = 0;

  // Sums the counts, keeps the first three titles over both, appends the sources.
  void absorb(ImportResult other);
};

// The result as the interface receives it.
struct ImportSummary {
  std::uint64_t added = 0;
  std::uint64_t references = 0;
  std::uint64_t updated = 0;
  std::uint64_t matched = 0;
  std::vector<std::string> titles;
};
QUILO_JSON_RECORD(ImportSummary, added, references, updated, matched, titles)
ImportSummary import_summary(const ImportResult& result);

struct ImportAccountItem {
  std::string id;
  std::string provider;
  std::string label;
  std::string location;
  bool watch = true;
  std::optional<std::string> cursor;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::string created_at;
};
QUILO_JSON_RECORD(ImportAccountItem, id, provider, label, location, watch, cursor, last_sync_at, last_error,
                  created_at)
ImportAccountItem import_account_item(const core::ImportAccount& account);

// A sync's outcome: the result with the position the next sync continues from, or why it failed.
struct ImportScan {
  ImportResult result;
  std::optional<std::string> cursor;
};

inline constexpr int kImportSlotClass = 2;

// Starts intake for the result's sources that still wait for it (neither "ready" nor
// "failed"), in order, taking them out of the result; then tells the interface.
void queue_imported_sources(shell::AppHandle& app, const core::Db& db, SourceServices& services,
                            ImportResult& result);
// Records the sync on the account (time, cursor, error) and queues a successful scan's
// sources. A failed record wins over the scan: nothing is queued and nothing is told.
[[nodiscard]] core::Result<ImportResult> record_import_scan(shell::AppHandle& app, const core::Db& db,
                                                            SourceServices& services,
                                                            std::string_view account_id,
                                                            core::Result<ImportScan> outcome);

// The import host: Zotero syncs and sign-in, reference files and the watchers.
class ImportHost {
 public:
  virtual ~ImportHost() = default;
  // Syncs the account now; records its outcome with record_import_scan.
  [[nodiscard]] virtual core::Result<ImportResult> scan_import_sources(shell::AppHandle& app,
                                                                       const core::Db& db,
                                                                       std::string_view account_id) = 0;
  // Rebuilds the watchers from the stored accounts.
  virtual void start_bib_watch(shell::AppHandle& app) = 0;
  // Signs in to Zotero online in the browser; blocks until the callback, time-out or cancel.
  [[nodiscard]] virtual core::Result<core::ImportAccount> zotero_web_sign_in(shell::AppHandle& app) = 0;
  // Ends every sign-in waiting now; remembered for none later.
  virtual void cancel_sign_in() = 0;
  // Imports one reference file as an account of its own.
  [[nodiscard]] virtual core::Result<std::pair<core::ImportAccount, ImportResult>> import_bibliography_file(
      const core::Db& db, const std::filesystem::path& path) = 0;
  // Removes the stored credentials of a Zotero online account; failures are ignored.
  virtual void forget_credentials(std::string_view location) = 0;
};

// The host as far as this build has one: nothing is watched, and syncing, signing in and
// reading reference files are refused with a sentence. Setup registers it until the import
// subsystem takes its place.
std::shared_ptr<ImportHost> unwired_import_host();

}  // namespace quilo::desktop::cmd::source_commands
