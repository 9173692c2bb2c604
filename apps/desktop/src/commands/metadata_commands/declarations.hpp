#pragma once
// The commands behind a source's bibliographic details, its duplicates and its annotations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/typescript.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
}  // namespace quilo::desktop

namespace quilo::desktop::cmd::metadata_commands {

// How long and how often the user has read a source.
struct ReadingStats {
  std::int64_t total_active_seconds = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> last_read_at;
};
QUILO_JSON_RECORD(ReadingStats, total_active_seconds, session_count, last_read_at)

// A figure's box on its page, in fractions of the page from its top left corner.
struct FigureBox {
  double x = 0, y = 0, w = 0, h = 0;
};
QUILO_JSON_RECORD(FigureBox, x, y, w, h)

// One figure that the intake extracted from a source.
struct SourceFigure {
  std::string id;
  std::optional<std::int64_t> page;
  std::optional<FigureBox> bbox;
  std::string file_path;  // relative to the library folder, as stored
  std::optional<std::string> caption;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};
QUILO_JSON_RECORD(SourceFigure, id, page, bbox, file_path, caption, width, height)

// One author of a source, as stored.
struct MetadataAuthor {
  std::string given;
  std::string family;
};
QUILO_JSON_RECORD(MetadataAuthor, given, family)

// A source's bibliographic details; the member names are the stored columns'.
struct SourceMetadata {
  std::string title;
  std::vector<MetadataAuthor> authors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
  std::string metadata_status;
};
QUILO_JSON_RECORD(SourceMetadata, title, authors, year, venue, doi, arxiv_id, abstract, metadata_status)

// The details as a person typed them, replacing all that was stored. `title` is required;
// `authors` (display names) may be left out but not null; the rest may be left out or null.
struct MetadataEdit {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
};
// Written by hand: a left-out `authors` reads as none, which the record reader would refuse.
void from_json(const Json& j, MetadataEdit& edit);
inline void to_json(Json& j, const MetadataEdit& edit) {
  j = Json{{"title", edit.title},      {"authors", edit.authors}, {"year", edit.year},
           {"venue", edit.venue},      {"doi", edit.doi},         {"arxiv_id", edit.arxiv_id},
           {"abstract", edit.abstract}};
}
inline constexpr const char* quilo_json_record_name(const MetadataEdit*) { return "MetadataEdit"; }
template <class V>
void quilo_json_fields(const MetadataEdit*, V&& visit) {
  visit("title", &MetadataEdit::title);
  visit("authors", &MetadataEdit::authors);
  visit("year", &MetadataEdit::year);
  visit("venue", &MetadataEdit::venue);
  visit("doi", &MetadataEdit::doi);
  visit("arxiv_id", &MetadataEdit::arxiv_id);
  visit("abstract", &MetadataEdit::abstract);
}

// An open finding that one source is the same work as another, with the other's title now.
struct DuplicateItem {
  std::string source_id;
  std::string duplicate_of;
  std::string by;
  std::string value;
  std::string found_at;
  std::string duplicate_of_title;
};
QUILO_JSON_RECORD(DuplicateItem, source_id, duplicate_of, by, value, found_at, duplicate_of_title)

// How a duplicate is settled: the duplicate goes into the other source, or both stay.
enum class DuplicateResolution : std::uint8_t { merge, keep_both };
// Only "merge" and "keep_both" are read; anything else is refused with what was received.
void from_json(const Json& j, DuplicateResolution& resolution);

// What looking for a reference's PDF came to: "attached" with the source that now holds it,
// else "no_free_pdf", "blocked" or "not_found" with a link to the paper when there is one.
struct PdfFindResult {
  std::string status;
  std::optional<std::string> id;
  std::optional<std::string> url;
};
QUILO_JSON_RECORD(PdfFindResult, status, id, url)

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::metadata_commands;

inline constexpr auto get_annotations = ipc::async_command<Json>(
    "get_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto save_annotations =
    ipc::async_command<void>("save_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"sourceId"}, Arg<Json>{"annotations"});

inline constexpr auto reveal_source = ipc::async_command<void>(
    "reveal_source", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto source_location = ipc::async_command<std::optional<std::string>>(
    "source_location", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto reading_stats = ipc::async_command<ReadingStats>(
    "reading_stats", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});

inline constexpr auto read_source_text = ipc::async_command<Json>(
    "read_source_text", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto make_text_anchor =
    ipc::async_command<Json>("make_text_anchor", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"id"}, Arg<std::uint64_t>{"start"}, Arg<std::uint64_t>{"end"});

inline constexpr auto read_source_range = ipc::async_command<ipc::Bytes>(
    "read_source_range", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"},
    Arg<std::uint64_t>{"start"}, Arg<std::uint64_t>{"len"});
inline constexpr auto read_page_image = ipc::async_command<ipc::Bytes>(
    "read_page_image", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"},
    Arg<std::uint32_t>{"page"}, Arg<std::uint32_t>{"width"});
inline constexpr auto read_page_previews =
    ipc::async_command<ipc::Bytes>("read_page_previews", kOwner, AppArg{}, StateArg<AppState>{"state"},
                                   Arg<std::string>{"id"}, Arg<std::vector<std::uint32_t>>{"pages"});

inline constexpr auto read_source_cover = ipc::async_command<ipc::Bytes>(
    "read_source_cover", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto list_figures = ipc::async_command<std::vector<SourceFigure>>(
    "list_figures", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto read_figure =
    ipc::async_command<ipc::Bytes>("read_figure", kOwner, AppArg{}, StateArg<AppState>{"state"},
                                   Arg<std::string>{"id"}, OptArg<bool>{"portable"});
inline constexpr auto read_figure_cover = ipc::async_command<ipc::Bytes>(
    "read_figure_cover", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});

inline constexpr auto get_metadata = ipc::async_command<SourceMetadata>(
    "get_metadata", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto update_metadata =
    ipc::async_command<SourceMetadata>("update_metadata", kOwner, AppArg{}, StateArg<AppState>{"state"},
                                       Arg<std::string>{"id"}, Arg<MetadataEdit>{"edit"});

inline constexpr auto list_duplicates = ipc::async_command<std::vector<DuplicateItem>>(
    "list_duplicates", kOwner, AppArg{}, StateArg<AppState>{"state"});
inline constexpr auto resolve_duplicate =
    ipc::async_command<void>("resolve_duplicate", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"sourceId"}, Arg<DuplicateResolution>{"resolution"});

inline constexpr auto set_import_citation_files = ipc::async_command<void>(
    "set_import_citation_files", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<bool>{"on"});
inline constexpr auto import_citation_files =
    ipc::async_command<bool>("import_citation_files", kOwner, AppArg{}, StateArg<AppState>{"state"});
inline constexpr auto reference_find_pdf = ipc::async_command<PdfFindResult>(
    "reference_find_pdf", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(
    commands::get_annotations, commands::save_annotations, commands::reveal_source, commands::source_location,
    commands::reading_stats, commands::read_source_text, commands::make_text_anchor,
    commands::read_source_range, commands::read_page_image, commands::read_page_previews,
    commands::read_source_cover, commands::list_figures, commands::read_figure, commands::read_figure_cover,
    commands::get_metadata, commands::update_metadata, commands::list_duplicates, commands::resolve_duplicate,
    commands::set_import_citation_files, commands::import_citation_files, commands::reference_find_pdf);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::metadata_commands

template <>
struct quilo::ipc::TsType<quilo::desktop::cmd::metadata_commands::DuplicateResolution> {
  static std::string name(TsBindings&) { return R"("merge" | "keep_both")"; }
};
