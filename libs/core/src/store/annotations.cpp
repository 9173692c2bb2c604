// A source's annotation document: the Markdown export and the highlight counts.

#include "quilo/core/store/annotations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/core/store/neighbours.hpp"
#include "quilo/core/store/reading_stats.hpp"

namespace quilo::core {

namespace {

// A JSON integer within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> as_int(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

const JsonValue* member(const JsonValue& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string trimmed_string(const JsonValue* v) {
  if (!v || !v->is_string()) return {};
  return std::string(store_detail::trim_ws(v->get_ref<const std::string&>()));
}

std::string time_label(std::int64_t ms) {
  if (ms < 0) ms = 0;
  std::int64_t hours = ms / 3'600'000, minutes = (ms / 60'000) % 60, seconds = (ms / 1'000) % 60;
  if (ms < 3'600'000) return fmt::format("{}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

std::string author_text(const Author& a) {
  std::string given(store_detail::trim_ws(a.given)), family(store_detail::trim_ws(a.family));
  if (given.empty()) return family;
  if (family.empty()) return given;
  return given + " " + family;
}

// Highlights in order, under page headings; answers whether any was written.
bool write_highlights(std::string& out, const std::optional<JsonValue>& document) {
  std::vector<const JsonValue*> items;
  if (document) {
    const JsonValue* list = member(*document, "highlights");
    if (list && list->is_array())
      for (const auto& item : *list) items.push_back(&item);
  }
  auto page_key = [](const JsonValue* item) {
    return as_int(member(*item, "page")).value_or(std::numeric_limits<std::int64_t>::max());
  };
  auto start_key = [](const JsonValue* item) { return as_int(member(*item, "start")).value_or(0); };
  std::stable_sort(items.begin(), items.end(), [&](const JsonValue* a, const JsonValue* b) {
    auto pa = page_key(a), pb = page_key(b);
    if (pa != pb) return pa < pb;
    return start_key(a) < start_key(b);
  });

  bool written = false;
  bool page_set = false;  // the current page, once a heading was written
  std::int64_t current_page = 0;
  for (const JsonValue* item : items) {
    if (!item->is_object()) continue;
    const JsonValue* text_member = member(*item, "text");
    if (!text_member) text_member = member(*item, "quote");
    std::string text = trimmed_string(text_member);
    std::string comment = trimmed_string(member(*item, "note"));
    if (text.empty() && comment.empty()) continue;

    if (auto page = as_int(member(*item, "page"))) {
      if (!page_set || current_page != *page) {
        out += fmt::format("### Page {}\n\n", *page);
        current_page = *page;
        page_set = true;
      }
    } else {
      page_set = false;
    }
    if (auto ms = as_int(member(*item, "t_start_ms"))) out += fmt::format("_At {}_\n\n", time_label(*ms));
    if (!text.empty()) {
      std::string_view rest = text;
      while (true) {
        auto nl = rest.find('\n');
        out += "> ";
        out += store_detail::trim_ws(rest.substr(0, nl));
        out += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      out += '\n';
    }
    if (!comment.empty()) {
      std::string broken;
      for (char c : comment) {
        if (c == '\n') broken += "  \n";
        else broken += c;
      }
      out += fmt::format("**Comment:** {}\n\n", broken);
    }
    written = true;
  }
  return written;
}

// Removes trailing white space (Unicode White_Space).
void trim_end(std::string& text) {
  std::string_view kept = store_detail::trim_ws(text);
  if (kept.empty()) {
    text.clear();
    return;
  }
  text.resize(static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

[[nodiscard]] Result<std::optional<std::string>> read_annotations(Conn& conn, std::string_view source_id) {
  return conn.query_value<std::string>("SELECT data_json FROM source_annotations WHERE source_id = ?1",
                                       source_id);
}

[[nodiscard]] Result<std::optional<JsonValue>> parse_annotations(const std::optional<std::string>& text) {
  if (!text) return std::optional<JsonValue>{};
  try {
    return std::optional<JsonValue>{JsonValue::parse(*text)};
  } catch (const JsonValue::exception& e) {
    return std::unexpected(CoreError::invalid(fmt::format("stored annotations: {}", e.what())));
  }
}

}  // namespace

Result<std::optional<JsonValue>> load_annotations(Conn& conn, std::string_view source_id) {
  return parse_annotations(QUILO_TRY(read_annotations(conn, source_id)));
}

Result<std::optional<JsonValue>> load_annotations(const Db& db, std::string_view source_id) {
  // Parsed after the reader went back to the pool.
  return parse_annotations(QUILO_TRY(db.read([&](Conn& c) { return read_annotations(c, source_id); })));
}

Result<void> save_annotations(Tx& tx, std::string_view source_id, const JsonValue& document,
                              base::SystemTime now) {
  if (!document.is_object()) return std::unexpected(CoreError::invalid("annotations must be a JSON object"));
  // nlohmann's objects keep their members in ascending key order, so the dump is the stored form.
  const std::string text = document.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  if (text.size() > kMaxAnnotationsBytes) {
    return std::unexpected(CoreError::invalid(
        fmt::format("annotations are {} bytes; the limit is {}", text.size(), kMaxAnnotationsBytes)));
  }
  auto written = tx->execute(
      "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (source_id) DO UPDATE SET data_json = excluded.data_json, updated_at = excluded.updated_at",
      source_id, text, base::format_rfc3339(now));
  if (!written)
    return std::unexpected(store_detail::map_missing_source(std::move(written).error(), source_id));
  return {};
}

Result<void> save_annotations(const Db& db, std::string_view source_id, const JsonValue& document,
                              base::SystemTime now) {
  return write_alone(db, [&](Tx& tx) { return save_annotations(tx, source_id, document, now); });
}

std::string annotations_to_markdown(const Source& source, const Metadata& metadata,
                                    const std::optional<JsonValue>& document, base::SystemTime now) {
  std::string out = fmt::format("# {}\n\n", collapse_whitespace(source.title));

  std::vector<std::string> details;
  std::string authors;
  for (std::size_t i = 0; i < metadata.authors.size(); ++i) {
    if (i > 0) authors += ", ";
    authors += author_text(metadata.authors[i]);
  }
  if (!authors.empty()) details.push_back(std::move(authors));
  if (metadata.year) details.push_back(fmt::format("{}", *metadata.year));
  if (metadata.venue) details.push_back(*metadata.venue);
  if (source.site_name) details.push_back(*source.site_name);
  if (!details.empty()) out += fmt::format("{}\n\n", fmt::join(details, " \u00B7 "));
  if (metadata.doi) out += fmt::format("DOI: {}{}\n\n", kDoiResolver, *metadata.doi);
  if (source.url) out += fmt::format("Link: {}\n\n", *source.url);

  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  out += fmt::format("Exported from Quilo on {}.\n\n## Highlights and comments\n\n", format_date(day));
  if (!write_highlights(out, document)) out += "No highlights or comments yet.\n\n";

  if (document) {
    const JsonValue* strokes = member(*document, "strokes");
    if (strokes && strokes->is_array() && !strokes->empty()) {
      std::size_t n = strokes->size();
      out +=
          fmt::format("_Also {} pen {}, which show only on the document._\n", n, n == 1 ? "mark" : "marks");
    }
  }
  trim_end(out);
  out += '\n';
  return out;
}

Result<std::int64_t> count_highlights_total(Conn& conn) {
  auto n = QUILO_TRY(conn.query_value<std::int64_t>(
      "SELECT COALESCE(SUM(json_array_length(a.data_json, '$.highlights')), 0) "
      "FROM source_annotations a JOIN sources s ON s.id = a.source_id "
      "WHERE s.deleted_at IS NULL AND json_valid(a.data_json)"));
  return n.value_or(0);
}

Result<std::int64_t> count_highlights_updated_between(Conn& conn, std::chrono::year_month_day first,
                                                      std::chrono::year_month_day last) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto stmt = QUILO_TRY(
        conn.prepare("SELECT a.updated_at, COALESCE(json_array_length(a.data_json, '$.highlights'), 0) "
                     "FROM source_annotations a JOIN sources s ON s.id = a.source_id "
                     "WHERE s.deleted_at IS NULL AND json_valid(a.data_json)"));
    while (QUILO_TRY(stmt.step()))
      rows.emplace_back(QUILO_TRY(stmt.get<std::string>(0)), QUILO_TRY(stmt.get<std::int64_t>(1)));
  }
  std::int64_t sum = 0;
  for (const auto& [updated_at, count] : rows) {
    auto date = local_date_of(updated_at);
    if (date && first <= *date && *date <= last) sum += count;
  }
  return sum;
}

Result<std::int64_t> count_highlights_total(const Db& db) {
  return db.with_reader([](Conn& c) { return count_highlights_total(c); });
}

Result<std::int64_t> count_highlights_updated_between(const Db& db, std::chrono::year_month_day first,
                                                      std::chrono::year_month_day last) {
  return db.with_reader([&](Conn& c) { return count_highlights_updated_between(c, first, last); });
}

}  // namespace quilo::core
