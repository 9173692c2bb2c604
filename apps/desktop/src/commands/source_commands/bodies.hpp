#pragma once
// The bodies of the source commands, shared between the group's sources and its
// registration.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "commands/source_commands/declarations.hpp"
#include "quilo/ipc/command_error.hpp"

namespace quilo::desktop::cmd::source_commands {

using AppPtr = std::shared_ptr<shell::AppHandle>;
using StatePtr = std::shared_ptr<AppState>;
using ServicesPtr = std::shared_ptr<SourceServices>;
using HostPtr = std::shared_ptr<ImportHost>;
template <class T>
using Reply = asio::awaitable<ipc::CmdResult<T>>;

Reply<std::vector<core::SourceItem>> list_sources(AppPtr app, StatePtr state, ServicesPtr services);
Reply<core::SourceItem> retry_source(AppPtr app, StatePtr state, ServicesPtr services, std::string id);
Reply<ipc::Bytes> read_source_file(AppPtr app, StatePtr state, ServicesPtr services, std::string id);
Reply<void> record_reading(AppPtr app, StatePtr state, std::string source_id, std::string session_id,
                           std::int64_t seconds);
Reply<void> remove_source(AppPtr app, StatePtr state, ServicesPtr services, std::string id);

Reply<std::string> upload_begin(AppPtr app, StatePtr state, std::string name);
Reply<std::uint64_t> upload_chunk(AppPtr app, StatePtr state, ipc::Payload body);
Reply<AddedSource> upload_finish(AppPtr app, StatePtr state, ServicesPtr services, std::string id);
Reply<void> upload_cancel(AppPtr app, StatePtr state, std::string id);
Reply<AddedSource> import_source_path(AppPtr app, StatePtr state, ServicesPtr services, std::string path);
Reply<std::vector<PickedFile>> pick_source_files(AppPtr app);

Reply<std::optional<SourceExport>> export_source(AppPtr app, StatePtr state, std::string id);
Reply<std::optional<std::string>> document_save_copy(AppPtr app, ipc::Payload body);
Reply<void> print_page(AppPtr app, std::string window);
Reply<bool> pdf_maker_available(AppPtr app);
Reply<ipc::Bytes> read_source_thumbnail(AppPtr app, StatePtr state, std::string id);

Reply<std::string> pdf_open_project(AppPtr app, StatePtr state, std::string draft_id, std::string path);
Reply<ipc::Bytes> pdf_bytes_page(AppPtr app, std::string token, std::uint32_t page, std::uint32_t width);
Reply<void> pdf_close(AppPtr app, std::string token);

Reply<RasterOpened> pdf_raster_open(AppPtr app, StatePtr state, std::string source_id);
void pdf_raster_want(std::uint32_t id, std::vector<Want> wanted);
void pdf_raster_close(std::uint32_t id);
// Reads the source's PDF, checks it, sizes and starts its render workers and registers it.
[[nodiscard]] core::Result<RasterOpened> open_raster_document(const core::Db& db, std::string_view source_id);

Reply<core::PaperStorageSummary> paper_storage(AppPtr app, StatePtr state);
Reply<void> set_paper_storage(AppPtr app, StatePtr state, StorageChoice storage);
Reply<core::StorageMoveResult> paper_storage_free_up(AppPtr app, StatePtr state);
Reply<core::StorageMoveResult> paper_storage_copy_in(AppPtr app, StatePtr state);
Reply<std::optional<core::SourceItem>> locate_source_file(AppPtr app, StatePtr state, ServicesPtr services,
                                                          std::string id);
// Links the source to the chosen file; a changed content is indexed again.
[[nodiscard]] core::Result<core::SourceItem> relink_source(const core::Db& db, SourceServices& services,
                                                           std::string_view id,
                                                           const std::filesystem::path& chosen);

Reply<std::vector<ImportAccountItem>> import_accounts(AppPtr app, StatePtr state);
Reply<ImportSummary> zotero_connect_local(AppPtr app, StatePtr state, HostPtr host, std::string path);
Reply<ImportAccountItem> zotero_sign_in(AppPtr app, HostPtr host);
Reply<ImportSummary> import_sync(AppPtr app, StatePtr state, HostPtr host, std::string id);
Reply<void> import_disconnect(AppPtr app, StatePtr state, HostPtr host, std::string id);
Reply<void> import_set_watch(AppPtr app, StatePtr state, HostPtr host, std::string id, bool on);
Reply<std::vector<std::string>> import_pick_files(AppPtr app);
Reply<ImportSummary> import_reference_files(AppPtr app, StatePtr state, ServicesPtr services, HostPtr host,
                                            std::vector<std::string> paths);
void zotero_cancel_sign_in(std::shared_ptr<ImportHost> host);

// Adds the file as a source and starts its intake when it waits for one.
[[nodiscard]] core::Result<AddedSource> add_stored_file(const core::Db& db, SourceServices& services,
                                                        const std::filesystem::path& path);

}  // namespace quilo::desktop::cmd::source_commands
