#pragma once
// Rows derived from a source's content: its segments (text in reading order), its
// figures and its search chunks. Each writer replaces all of a source's rows of its table
// in one transaction; nothing here edits such a row one by one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

enum class SegmentKind : std::uint8_t { Page, Section, Transcript, Caption, Table };
std::string_view segment_kind_text(SegmentKind kind) noexcept;
[[nodiscard]] std::optional<SegmentKind> segment_kind_from_text(std::string_view text) noexcept;

struct Segment {
  SegmentKind kind = SegmentKind::Page;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
  std::optional<std::string> heading;
  std::string text;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Fractions of the page, origin at its top-left corner.
struct Bbox {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Bbox&, const Bbox&) = default;
};

struct Figure {
  std::string id;
  std::optional<std::int64_t> page;
  std::optional<Bbox> bbox;
  std::string file_path;  // relative to the data folder
  std::optional<std::string> caption;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  friend bool operator==(const Figure&, const Figure&) = default;
};

struct NewChunk {
  std::optional<std::string> heading;
  std::string text;
  std::uint64_t token_count = 0;
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
};

struct Chunk {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::optional<std::string> heading;
  std::string text;
  std::int64_t token_count = 0;
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
};

// The stored box text: {"x":..,"y":..,"w":..,"h":..}, shortest round-trip numbers,
// non-finite values as null.
std::string bbox_json(const Bbox& box);
// Tolerant: anything unreadable is no box, never an error.
[[nodiscard]] std::optional<Bbox> parse_bbox_json(std::optional<std::string_view> text);

// Each operation comes as a connection (reads) or transaction (writes) form and a Db form
// that runs alone (Db::read, Db::write). A replace is all or nothing; a source deleted
// meanwhile fails it with NotFound "source {}".
[[nodiscard]] Result<void> replace_segments(Tx& tx, std::string_view source_id,
                                            const std::vector<Segment>& segments);
[[nodiscard]] Result<void> replace_segments(const Db& db, std::string_view source_id,
                                            const std::vector<Segment>& segments);
[[nodiscard]] Result<std::vector<Segment>> load_segments(Conn& conn, std::string_view source_id);
[[nodiscard]] Result<std::vector<Segment>> load_segments(const Db& db, std::string_view source_id);
[[nodiscard]] Result<void> replace_figures(Tx& tx, std::string_view source_id,
                                           const std::vector<Figure>& figures);
[[nodiscard]] Result<void> replace_figures(const Db& db, std::string_view source_id,
                                           const std::vector<Figure>& figures);
[[nodiscard]] Result<std::vector<Figure>> query_figures(Conn& conn, std::string_view source_id);
[[nodiscard]] Result<std::vector<Figure>> query_figures(const Db& db, std::string_view source_id);
// The figure's source id and the figure.
[[nodiscard]] Result<std::pair<std::string, Figure>> get_figure(Conn& conn, std::string_view figure_id);
[[nodiscard]] Result<std::pair<std::string, Figure>> get_figure(const Db& db, std::string_view figure_id);

// PNG and JPEG pass through unchanged; anything else is decoded and re-encoded as PNG.
[[nodiscard]] Result<std::vector<std::uint8_t>> portable_figure_picture(std::vector<std::uint8_t> bytes);

[[nodiscard]] Result<void> replace_chunks(Tx& tx, std::string_view source_id,
                                          const std::vector<NewChunk>& chunks);
[[nodiscard]] Result<void> replace_chunks(const Db& db, std::string_view source_id,
                                          const std::vector<NewChunk>& chunks);
[[nodiscard]] Result<std::vector<Chunk>> load_chunks(Conn& conn, std::string_view source_id);
[[nodiscard]] Result<std::vector<Chunk>> load_chunks(const Db& db, std::string_view source_id);

}  // namespace quilo::core
