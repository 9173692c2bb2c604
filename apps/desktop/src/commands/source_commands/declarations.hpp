#pragma once
// The commands through which a person adds, lists, opens, exports and removes sources and
// their files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/source_commands/imports.hpp"
#include "commands/source_commands/raster.hpp"
#include "commands/source_commands/services.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/store/library_list.hpp"
#include "quilo/core/store/paper_storage.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/wire.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
}

namespace quilo::desktop::cmd::source_commands {

// The answer of a command that adds one source.
struct AddedSource {
  core::SourceItem source;
  bool duplicate = false;  // the library already held the content and nothing was stored
};
QUILO_JSON_RECORD(AddedSource, source, duplicate)

// One file chosen in the open dialog.
struct PickedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
};
QUILO_JSON_RECORD(PickedFile, path, name, size)

// Where an export wrote its files.
struct SourceExport {
  std::optional<std::string> file;  // the copy of the source's file; none without a file
  std::string notes;
};
QUILO_JSON_RECORD(SourceExport, file, notes)

// An opened raster document: its id, each page's displayed size in points, its workers.
struct RasterOpened {
  std::uint32_t id = 0;
  std::vector<std::vector<std::optional<double>>> pages;
  std::uint32_t threads = 0;
};
QUILO_JSON_RECORD(RasterOpened, id, pages, threads)

// The "storage" argument: "copy" or "link", anything else refused while decoding.
struct StorageChoice {
  core::PaperStorage value = core::PaperStorage::Copy;
};
void from_json(const Json& json, StorageChoice& choice);

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, ipc::BodyArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::source_commands;
using State = StateArg<AppState>;
using Services = StateArg<SourceServices>;
using Host = StateArg<ImportHost>;

inline constexpr auto list_sources = ipc::async_command<std::vector<core::SourceItem>>(
    "list_sources", kOwner, AppArg{}, State{"state"}, Services{"services"});
inline constexpr auto retry_source = ipc::async_command<core::SourceItem>(
    "retry_source", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"id"});
inline constexpr auto read_source_file = ipc::async_command<ipc::Bytes>(
    "read_source_file", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"id"});
inline constexpr auto record_reading =
    ipc::async_command<void>("record_reading", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"sourceId"},
                             Arg<std::string>{"sessionId"}, Arg<std::int64_t>{"seconds"});
inline constexpr auto remove_source = ipc::async_command<void>(
    "remove_source", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"id"});

inline constexpr auto upload_begin = ipc::async_command<std::string>(
    "upload_begin", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"name"});
inline constexpr auto upload_chunk =
    ipc::async_command<std::uint64_t>("upload_chunk", kOwner, AppArg{}, State{"state"}, BodyArg{});
inline constexpr auto upload_finish = ipc::async_command<AddedSource>(
    "upload_finish", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"id"});
inline constexpr auto upload_cancel =
    ipc::async_command<void>("upload_cancel", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"id"});
inline constexpr auto import_source_path = ipc::async_command<AddedSource>(
    "import_source_path", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"path"});
inline constexpr auto pick_source_files =
    ipc::async_command<std::vector<PickedFile>>("pick_source_files", kOwner, AppArg{});

inline constexpr auto export_source = ipc::async_command<std::optional<SourceExport>>(
    "export_source", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"id"});
inline constexpr auto document_save_copy =
    ipc::async_command<std::optional<std::string>>("document_save_copy", kOwner, AppArg{}, BodyArg{});
inline constexpr auto print_page =
    ipc::async_command<void>("print_page", kOwner, AppArg{}, shell::WindowArg{});
inline constexpr auto pdf_maker_available = ipc::async_command<bool>("pdf_maker_available", kOwner, AppArg{});
inline constexpr auto read_source_thumbnail = ipc::async_command<ipc::Bytes>(
    "read_source_thumbnail", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"id"});

inline constexpr auto pdf_open_project =
    ipc::async_command<std::string>("pdf_open_project", kOwner, AppArg{}, State{"state"},
                                    Arg<std::string>{"draftId"}, Arg<std::string>{"path"});
inline constexpr auto pdf_bytes_page =
    ipc::async_command<ipc::Bytes>("pdf_bytes_page", kOwner, AppArg{}, Arg<std::string>{"token"},
                                   Arg<std::uint32_t>{"page"}, Arg<std::uint32_t>{"width"});
inline constexpr auto pdf_close =
    ipc::async_command<void>("pdf_close", kOwner, AppArg{}, Arg<std::string>{"token"});

inline constexpr auto pdf_raster_open = ipc::async_command<RasterOpened>(
    "pdf_raster_open", kOwner, AppArg{}, State{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto pdf_raster_want = ipc::sync_command<void>(
    "pdf_raster_want", kOwner, Arg<std::uint32_t>{"id"}, Arg<std::vector<Want>>{"wanted"});
inline constexpr auto pdf_raster_close =
    ipc::sync_command<void>("pdf_raster_close", kOwner, Arg<std::uint32_t>{"id"});

inline constexpr auto paper_storage =
    ipc::async_command<core::PaperStorageSummary>("paper_storage", kOwner, AppArg{}, State{"state"});
inline constexpr auto set_paper_storage = ipc::async_command<void>(
    "set_paper_storage", kOwner, AppArg{}, State{"state"}, Arg<StorageChoice>{"storage"});
inline constexpr auto paper_storage_free_up =
    ipc::async_command<core::StorageMoveResult>("paper_storage_free_up", kOwner, AppArg{}, State{"state"});
inline constexpr auto paper_storage_copy_in =
    ipc::async_command<core::StorageMoveResult>("paper_storage_copy_in", kOwner, AppArg{}, State{"state"});
inline constexpr auto locate_source_file = ipc::async_command<std::optional<core::SourceItem>>(
    "locate_source_file", kOwner, AppArg{}, State{"state"}, Services{"services"}, Arg<std::string>{"id"});

inline constexpr auto import_accounts =
    ipc::async_command<std::vector<ImportAccountItem>>("import_accounts", kOwner, AppArg{}, State{"state"});
inline constexpr auto zotero_connect_local = ipc::async_command<ImportSummary>(
    "zotero_connect_local", kOwner, AppArg{}, State{"state"}, Host{"host"}, Arg<std::string>{"path"});
inline constexpr auto zotero_sign_in =
    ipc::async_command<ImportAccountItem>("zotero_sign_in", kOwner, AppArg{}, Host{"host"});
inline constexpr auto import_sync = ipc::async_command<ImportSummary>(
    "import_sync", kOwner, AppArg{}, State{"state"}, Host{"host"}, Arg<std::string>{"id"});
inline constexpr auto import_disconnect = ipc::async_command<void>(
    "import_disconnect", kOwner, AppArg{}, State{"state"}, Host{"host"}, Arg<std::string>{"id"});
inline constexpr auto import_set_watch =
    ipc::async_command<void>("import_set_watch", kOwner, AppArg{}, State{"state"}, Host{"host"},
                             Arg<std::string>{"id"}, Arg<bool>{"on"});
inline constexpr auto import_pick_files =
    ipc::async_command<std::vector<std::string>>("import_pick_files", kOwner, AppArg{});
inline constexpr auto import_reference_files = ipc::async_command<ImportSummary>(
    "import_reference_files", kOwner, AppArg{}, State{"state"}, Services{"services"}, Host{"host"},
    Arg<std::vector<std::string>>{"paths"});
inline constexpr auto zotero_cancel_sign_in =
    ipc::sync_command<void>("zotero_cancel_sign_in", kOwner, Host{"host"});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(
    commands::list_sources, commands::retry_source, commands::read_source_file, commands::record_reading,
    commands::remove_source, commands::upload_begin, commands::upload_chunk, commands::upload_finish,
    commands::upload_cancel, commands::import_source_path, commands::pick_source_files,
    commands::export_source, commands::document_save_copy, commands::print_page,
    commands::pdf_maker_available, commands::read_source_thumbnail, commands::pdf_open_project,
    commands::pdf_bytes_page, commands::pdf_close, commands::pdf_raster_open, commands::pdf_raster_want,
    commands::pdf_raster_close, commands::paper_storage, commands::set_paper_storage,
    commands::paper_storage_free_up, commands::paper_storage_copy_in, commands::locate_source_file,
    commands::import_accounts, commands::zotero_connect_local, commands::zotero_sign_in,
    commands::import_sync, commands::import_disconnect, commands::import_set_watch,
    commands::import_pick_files, commands::import_reference_files, commands::zotero_cancel_sign_in);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::source_commands

template <>
struct quilo::ipc::TsType<quilo::desktop::cmd::source_commands::StorageChoice> {
  static std::string name(TsBindings&) { return "\"copy\" | \"link\""; }
};
