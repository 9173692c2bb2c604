#pragma once
// Reading a source's annotation document outside the viewer: the Markdown export of its
// highlights and comments, and highlight counts for the statistics.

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
