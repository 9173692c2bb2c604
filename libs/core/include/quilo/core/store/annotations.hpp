#pragma once
// A source's annotation document (its pen strokes, highlights and their comments, one JSON
// object written and read whole by the viewer), the Markdown export of its highlights and
// comments, and highlight counts for the statistics.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

// The resolver in front of a DOI in the export's DOI line.
inline constexpr std::string_view kDoiResolver = "https://doi.org/";

// None when the source has no annotations; Invalid "stored annotations: {}" when the
// stored text is not JSON. On the connection given, or alone (Db::read).
[[nodiscard]] Result<std::optional<JsonValue>> load_annotations(Conn& conn, std::string_view source_id);
[[nodiscard]] Result<std::optional<JsonValue>> load_annotations(const Db& db, std::string_view source_id);

// The largest stored document, in bytes of its compact text.
inline constexpr std::size_t kMaxAnnotationsBytes = 8'388'608;

// Stores `document` as the source's annotations, replacing any earlier one (last write wins),
// as compact JSON with every object's members in ascending byte order of their keys.
// Invalid "annotations must be a JSON object" for any other value; Invalid "annotations are
// {} bytes; the limit is {}" over kMaxAnnotationsBytes; NotFound "source {id}" when no source
// has the id (a source in the trash is saved to like any other).
[[nodiscard]] Result<void> save_annotations(Tx& tx, std::string_view source_id, const JsonValue& document,
                                            base::SystemTime now);
[[nodiscard]] Result<void> save_annotations(const Db& db, std::string_view source_id,
                                            const JsonValue& document, base::SystemTime now);

std::string annotations_to_markdown(const Source& source, const Metadata& metadata,
                                    const std::optional<JsonValue>& document, base::SystemTime now);

// The counts' Db forms read on the reader pool, whatever the state of the writer lock.
[[nodiscard]] Result<std::int64_t> count_highlights_total(Conn& conn);
[[nodiscard]] Result<std::int64_t> count_highlights_total(const Db& db);
// Highlights in documents last saved on a local date within [first, last].
[[nodiscard]] Result<std::int64_t> count_highlights_updated_between(Conn& conn,
                                                                    std::chrono::year_month_day first,
                                                                    std::chrono::year_month_day last);
[[nodiscard]] Result<std::int64_t> count_highlights_updated_between(const Db& db,
                                                                    std::chrono::year_month_day first,
                                                                    std::chrono::year_month_day last);

}  // namespace quilo::core
