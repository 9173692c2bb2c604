// Segments, figures and chunks of a source, each replaced whole per source.

#include "quilo/core/store/extracted.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"

namespace quilo::core {

namespace {

constexpr std::array<std::string_view, 5> kSegmentKinds = {"page", "section", "transcript", "caption",
                                                           "table"};

// Deletes the source's rows and inserts the new ones through one prepared statement, all
// or nothing. `bind_row(stmt, index)` binds the parameters of row `index`.
template <class BindRow>
[[nodiscard]] Result<void> replace_rows(Tx& tx, std::string_view source_id, std::string_view delete_sql,
                                        std::string_view insert_sql, std::size_t count, BindRow&& bind_row) {
  auto result = tx.atomic([&]() -> Result<void> {
    QUILO_TRY_VOID(tx->execute(delete_sql, source_id));
    auto stmt = QUILO_TRY(tx->prepare(insert_sql));
    for (std::size_t i = 0; i < count; ++i) {
      stmt.reset();
      stmt.clear_bindings();
      QUILO_TRY_VOID(bind_row(stmt, i));
      QUILO_TRY_VOID(stmt.run());
    }
    return {};
  });
  // The source row went away while its extraction ran.
  if (!result) return std::unexpected(store_detail::map_missing_source(std::move(result).error(), source_id));
  return {};
}

[[nodiscard]] Result<std::optional<Bbox>> read_bbox(const sql::Statement& row, int index) {
  auto text = QUILO_TRY(row.get<std::optional<std::string>>(index));
  if (!text) return std::optional<Bbox>{};
  return parse_bbox_json(std::string_view(*text));
}

[[nodiscard]] Result<Figure> read_figure(const sql::Statement& row, int first) {
  Figure f;
  f.id = QUILO_TRY(row.get<std::string>(first));
  f.page = QUILO_TRY(row.get<std::optional<std::int64_t>>(first + 1));
  f.bbox = QUILO_TRY(read_bbox(row, first + 2));
  f.file_path = QUILO_TRY(row.get<std::string>(first + 3));
  f.caption = QUILO_TRY(row.get<std::optional<std::string>>(first + 4));
  f.width = QUILO_TRY(row.get<std::optional<std::int64_t>>(first + 5));
  f.height = QUILO_TRY(row.get<std::optional<std::int64_t>>(first + 6));
  return f;
}

}  // namespace

std::string_view segment_kind_text(SegmentKind kind) noexcept {
  return kSegmentKinds[static_cast<std::size_t>(kind)];
}

std::optional<SegmentKind> segment_kind_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kSegmentKinds.size(); ++i)
    if (kSegmentKinds[i] == text) return static_cast<SegmentKind>(i);
  return std::nullopt;
}

std::string bbox_json(const Bbox& box) {
  Json obj = Json::object();
  // The serializer writes the shortest round-trip form, keeps ".0" on whole numbers and
  // writes non-finite values as null.
  obj["x"] = box.x;
  obj["y"] = box.y;
  obj["w"] = box.w;
  obj["h"] = box.h;
  return obj.dump();
}

std::optional<Bbox> parse_bbox_json(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Duplicate keys would silently overwrite each other in the parsed value: count them.
  std::array<int, 4> seen{};
  auto count_keys = [&](int depth, JsonValue::parse_event_t event, JsonValue& parsed) {
    if (depth == 1 && event == JsonValue::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "x") ++seen[0];
      else if (key == "y") ++seen[1];
      else if (key == "w") ++seen[2];
      else if (key == "h") ++seen[3];
    }
    return true;
  };
  JsonValue v = JsonValue::parse(*text, count_keys, false);
  if (v.is_discarded()) return std::nullopt;
  std::array<double, 4> vals{};
  if (v.is_object()) {
    static constexpr std::array<const char*, 4> keys = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (seen[i] != 1) return std::nullopt;
      const auto& member = v.at(keys[i]);
      if (!member.is_number()) return std::nullopt;
      vals[i] = member.get<double>();
    }
  } else if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return std::nullopt;
      vals[i] = v[i].get<double>();
    }
  } else {
    return std::nullopt;
  }
  return Bbox{vals[0], vals[1], vals[2], vals[3]};
}

Result<void> replace_segments(Tx& tx, std::string_view source_id, const std::vector<Segment>& segments) {
  return replace_rows(
      tx, source_id, "DELETE FROM source_segments WHERE source_id = ?1",
      "INSERT INTO source_segments (source_id, seq, kind, page, start_ms, end_ms, anchor, heading, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      segments.size(), [&](sql::Statement& stmt, std::size_t i) {
        const auto& s = segments[i];
        return stmt.bind_all(source_id, static_cast<std::int64_t>(i), segment_kind_text(s.kind), s.page,
                             s.start_ms, s.end_ms, s.anchor, s.heading, s.text);
      });
}

Result<std::vector<Segment>> load_segments(Conn& conn, std::string_view source_id) {
  auto stmt = QUILO_TRY(
      conn.prepare("SELECT kind, page, start_ms, end_ms, anchor, heading, text FROM source_segments "
                   "WHERE source_id = ?1 ORDER BY seq"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  std::vector<Segment> out;
  while (QUILO_TRY(stmt.step())) {
    Segment s;
    auto kind_text = QUILO_TRY(stmt.get<std::string>(0));
    auto kind = segment_kind_from_text(kind_text);
    if (!kind) return std::unexpected(CoreError::invalid(fmt::format("segment kind {}", kind_text)));
    s.kind = *kind;
    s.page = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(1));
    s.start_ms = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(2));
    s.end_ms = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(3));
    s.anchor = QUILO_TRY(stmt.get<std::optional<std::string>>(4));
    s.heading = QUILO_TRY(stmt.get<std::optional<std::string>>(5));
    s.text = QUILO_TRY(stmt.get<std::string>(6));
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> replace_figures(Tx& tx, std::string_view source_id, const std::vector<Figure>& figures) {
  return replace_rows(
      tx, source_id, "DELETE FROM figures WHERE source_id = ?1",
      "INSERT INTO figures (id, source_id, seq, page, bbox_json, file_path, caption, width, height) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      figures.size(), [&](sql::Statement& stmt, std::size_t i) {
        const auto& f = figures[i];
        std::optional<std::string> box;
        if (f.bbox) box = bbox_json(*f.bbox);
        return stmt.bind_all(f.id, source_id, static_cast<std::int64_t>(i), f.page, box, f.file_path,
                             f.caption, f.width, f.height);
      });
}

Result<std::vector<Figure>> query_figures(Conn& conn, std::string_view source_id) {
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT id, page, bbox_json, file_path, caption, width, height FROM figures "
                             "WHERE source_id = ?1 ORDER BY seq"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  std::vector<Figure> out;
  while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(read_figure(stmt, 0)));
  return out;
}

Result<std::pair<std::string, Figure>> get_figure(Conn& conn, std::string_view figure_id) {
  auto stmt = QUILO_TRY(
      conn.prepare("SELECT source_id, id, page, bbox_json, file_path, caption, width, height FROM figures "
                   "WHERE id = ?1"));
  QUILO_TRY_VOID(stmt.bind(1, figure_id));
  if (!QUILO_TRY(stmt.step()))
    return std::unexpected(CoreError::not_found(fmt::format("figure {}", figure_id)));
  auto source_id = QUILO_TRY(stmt.get<std::string>(0));
  auto figure = QUILO_TRY(read_figure(stmt, 1));
  return std::pair<std::string, Figure>{std::move(source_id), std::move(figure)};
}

Result<void> replace_chunks(Tx& tx, std::string_view source_id, const std::vector<NewChunk>& chunks) {
  return replace_rows(
      tx, source_id, "DELETE FROM chunks WHERE source_id = ?1",
      "INSERT INTO chunks (source_id, seq, heading, text, token_count, page_start, page_end, start_ms, "
      "end_ms, anchor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      chunks.size(), [&](sql::Statement& stmt, std::size_t i) {
        const auto& c = chunks[i];
        return stmt.bind_all(source_id, static_cast<std::int64_t>(i), c.heading, c.text,
                             static_cast<std::int64_t>(c.token_count), c.page_start, c.page_end, c.start_ms,
                             c.end_ms, c.anchor);
      });
}

Result<std::vector<Chunk>> load_chunks(Conn& conn, std::string_view source_id) {
  auto stmt = QUILO_TRY(conn.prepare(
      "SELECT id, seq, heading, text, token_count, page_start, page_end, start_ms, end_ms, anchor "
      "FROM chunks WHERE source_id = ?1 ORDER BY seq"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  std::vector<Chunk> out;
  while (QUILO_TRY(stmt.step())) {
    Chunk c;
    c.id = QUILO_TRY(stmt.get<std::int64_t>(0));
    c.seq = QUILO_TRY(stmt.get<std::int64_t>(1));
    c.heading = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
    c.text = QUILO_TRY(stmt.get<std::string>(3));
    c.token_count = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(4)).value_or(0);
    c.page_start = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(5));
    c.page_end = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(6));
    c.start_ms = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(7));
    c.end_ms = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(8));
    c.anchor = QUILO_TRY(stmt.get<std::optional<std::string>>(9));
    out.push_back(std::move(c));
  }
  return out;
}

// ---- each alone ----

Result<void> replace_segments(const Db& db, std::string_view source_id,
                              const std::vector<Segment>& segments) {
  return write_alone(db, [&](Tx& tx) { return replace_segments(tx, source_id, segments); });
}
Result<std::vector<Segment>> load_segments(const Db& db, std::string_view source_id) {
  return db.read([&](Conn& c) { return load_segments(c, source_id); });
}
Result<void> replace_figures(const Db& db, std::string_view source_id, const std::vector<Figure>& figures) {
  return write_alone(db, [&](Tx& tx) { return replace_figures(tx, source_id, figures); });
}
Result<std::vector<Figure>> query_figures(const Db& db, std::string_view source_id) {
  return db.read([&](Conn& c) { return query_figures(c, source_id); });
}
Result<std::pair<std::string, Figure>> get_figure(const Db& db, std::string_view figure_id) {
  return db.read([&](Conn& c) { return get_figure(c, figure_id); });
}
Result<void> replace_chunks(const Db& db, std::string_view source_id, const std::vector<NewChunk>& chunks) {
  return write_alone(db, [&](Tx& tx) { return replace_chunks(tx, source_id, chunks); });
}
Result<std::vector<Chunk>> load_chunks(const Db& db, std::string_view source_id) {
  return db.read([&](Conn& c) { return load_chunks(c, source_id); });
}

}  // namespace quilo::core
