#pragma once
// The bodies of the group's commands, shared by its sources and bound in register.cpp.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/metadata_commands/declarations.hpp"
#include "quilo/ipc/command_error.hpp"

namespace quilo::desktop::cmd::metadata_commands {

asio::awaitable<ipc::CmdResult<Json>> get_annotations(std::shared_ptr<shell::AppHandle> app,
                                                      std::shared_ptr<AppState> state, std::string source_id);
asio::awaitable<ipc::CmdResult<void>> save_annotations(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string source_id,
                                                       Json annotations);

asio::awaitable<ipc::CmdResult<void>> reveal_source(std::shared_ptr<shell::AppHandle> app,
                                                    std::shared_ptr<AppState> state, std::string id);
asio::awaitable<ipc::CmdResult<std::optional<std::string>>> source_location(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state, std::string id);
asio::awaitable<ipc::CmdResult<ReadingStats>> reading_stats(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state, std::string id);
asio::awaitable<ipc::CmdResult<Json>> read_source_text(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string id);
asio::awaitable<ipc::CmdResult<Json>> make_text_anchor(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string id,
                                                       std::uint64_t start, std::uint64_t end);

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_source_range(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state, std::string id,
                                                              std::uint64_t start, std::uint64_t len);
asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_page_image(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state, std::string id,
                                                            std::uint32_t page, std::uint32_t width);
asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_page_previews(std::shared_ptr<shell::AppHandle> app,
                                                               std::shared_ptr<AppState> state,
                                                               std::string id,
                                                               std::vector<std::uint32_t> pages);

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_source_cover(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state,
                                                              std::string id);
asio::awaitable<ipc::CmdResult<std::vector<SourceFigure>>> list_figures(std::shared_ptr<shell::AppHandle> app,
                                                                        std::shared_ptr<AppState> state,
                                                                        std::string source_id);
asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_figure(std::shared_ptr<shell::AppHandle> app,
                                                        std::shared_ptr<AppState> state, std::string id,
                                                        std::optional<bool> portable);

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_figure_cover(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state,
                                                              std::string id);

asio::awaitable<ipc::CmdResult<SourceMetadata>> get_metadata(std::shared_ptr<shell::AppHandle> app,
                                                             std::shared_ptr<AppState> state, std::string id);
asio::awaitable<ipc::CmdResult<SourceMetadata>> update_metadata(std::shared_ptr<shell::AppHandle> app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string id, MetadataEdit edit);

asio::awaitable<ipc::CmdResult<std::vector<DuplicateItem>>> list_duplicates(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state);
asio::awaitable<ipc::CmdResult<void>> resolve_duplicate(std::shared_ptr<shell::AppHandle> app,
                                                        std::shared_ptr<AppState> state,
                                                        std::string source_id,
                                                        DuplicateResolution resolution);

asio::awaitable<ipc::CmdResult<void>> set_import_citation_files(std::shared_ptr<shell::AppHandle> app,
                                                                std::shared_ptr<AppState> state, bool on);
asio::awaitable<ipc::CmdResult<bool>> import_citation_files(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state);

asio::awaitable<ipc::CmdResult<PdfFindResult>> reference_find_pdf(std::shared_ptr<shell::AppHandle> app,
                                                                  std::shared_ptr<AppState> state,
                                                                  std::string id);

}  // namespace quilo::desktop::cmd::metadata_commands
