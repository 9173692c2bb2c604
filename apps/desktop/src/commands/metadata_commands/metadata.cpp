// A source's bibliographic details as the details panel shows and edits them.
#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/meta/manual.hpp"

namespace quilo::desktop::cmd::metadata_commands {

void from_json(const Json& j, MetadataEdit& edit) {
  if (!j.is_object())
    throw Json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  json_detail::read_member(j, "title", edit.title);
  // Left out, the edit has no authors; null is a mistake of the caller's, not "none".
  if (auto it = j.find("authors"); it != j.end()) json_detail::read_value(*it, edit.authors);
  else edit.authors.clear();
  json_detail::read_member(j, "year", edit.year);
  json_detail::read_member(j, "venue", edit.venue);
  json_detail::read_member(j, "doi", edit.doi);
  json_detail::read_member(j, "arxiv_id", edit.arxiv_id);
  json_detail::read_member(j, "abstract", edit.abstract);
}

namespace {

SourceMetadata to_reply(core::Metadata metadata) {
  SourceMetadata out;
  out.title = std::move(metadata.title);
  out.authors.reserve(metadata.authors.size());
  for (auto& author : metadata.authors)
    out.authors.push_back(MetadataAuthor{std::move(author.given), std::move(author.family)});
  out.year = metadata.year;
  out.venue = std::move(metadata.venue);
  out.doi = std::move(metadata.doi);
  out.arxiv_id = std::move(metadata.arxiv_id);
  out.abstract = std::move(metadata.abstract);
  out.metadata_status = std::move(metadata.metadata_status);
  return out;
}

}  // namespace

asio::awaitable<ipc::CmdResult<SourceMetadata>> get_metadata(std::shared_ptr<shell::AppHandle> app,
                                                             std::shared_ptr<AppState> state,
                                                             std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<SourceMetadata> {
    return to_reply(QUILO_TRY(core::get_source_metadata(db, id)));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

namespace {

asio::awaitable<ipc::CmdResult<SourceMetadata>> save_edit(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state, std::string id,
    std::shared_ptr<const ingest::meta::MetadataEdit> typed) {
  auto work = [id = std::move(id), typed = std::move(typed)](core::Db& db) -> core::Result<SourceMetadata> {
    return to_reply(QUILO_TRY(ingest::meta::save_manual_metadata(db, id, *typed)));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace

// Not a coroutine itself: the edit is handed on behind a pointer, which keeps the coroutine
// frames small (g++ 12 misreports the frame's deallocation of a frame holding the record).
asio::awaitable<ipc::CmdResult<SourceMetadata>> update_metadata(std::shared_ptr<shell::AppHandle> app,
                                                                std::shared_ptr<AppState> state,
                                                                std::string id, MetadataEdit edit) {
  auto typed = std::make_shared<ingest::meta::MetadataEdit>();
  typed->title = std::move(edit.title);
  typed->authors = std::move(edit.authors);
  typed->year = edit.year;
  typed->venue = std::move(edit.venue);
  typed->doi = std::move(edit.doi);
  typed->arxiv_id = std::move(edit.arxiv_id);
  typed->abstract = std::move(edit.abstract);
  return save_edit(std::move(app), std::move(state), std::move(id), std::move(typed));
}

}  // namespace quilo::desktop::cmd::metadata_commands
