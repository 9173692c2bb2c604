#include "quilo/embed/passages.hpp"

#include <fmt/format.h>

#include <charconv>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {

Json location_json(const Location& l) {
  Json j = Json::object();
  j["page_start"] = l.page_start;
  j["page_end"] = l.page_end;
  j["start_ms"] = l.start_ms;
  j["end_ms"] = l.end_ms;
  j["anchor"] = l.anchor;
  j["label"] = l.label;
  return j;
}

Json search_hit_json(const SearchHit& h) {
  Json j = Json::object();
  j["chunk_id"] = h.chunk_id;
  j["source_id"] = h.source_id;
  j["source_title"] = h.source_title;
  j["source_kind"] = h.source_kind;
  j["heading"] = h.heading;
  j["text"] = h.text;
  j["snippet"] = h.snippet;
  j["location"] = location_json(h.location);
  j["score"] = h.score;
  j["similarity"] = h.similarity;
  j["keyword"] = h.keyword;
  return j;
}

namespace {

// A whole decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> whole_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<LineAnchor> parse_line_anchor(std::string_view anchor) {
  const auto at = anchor.rfind("#L");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view path = anchor.substr(0, at);
  if (path.empty()) return std::nullopt;
  for (char32_t c : text::code_points(path))
    if (text::is_white_space(c)) return std::nullopt;
  const std::string_view lines = anchor.substr(at + 2);
  const auto dash = lines.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = whole_number(lines.substr(0, dash));
  auto last = whole_number(lines.substr(dash + 1));
  if (!first || !last || *first < 1 || *last < *first) return std::nullopt;
  return LineAnchor{std::string(path), *first, *last};
}

std::optional<std::string> location_label(const Location& l, std::optional<std::string_view> heading) {
  if (l.anchor) {
    if (auto lines = parse_line_anchor(*l.anchor)) {
      if (lines->first == lines->last) return fmt::format("{}:{}", lines->path, lines->first);
      return fmt::format("{}:{}\u2013{}", lines->path, lines->first, lines->last);
    }
  }
  if (l.page_start) {
    if (l.page_end && *l.page_end > *l.page_start)
      return fmt::format("pp. {}\u2013{}", *l.page_start, *l.page_end);
    return fmt::format("p. {}", *l.page_start);
  }
  if (l.start_ms) {
    const std::int64_t t = std::max<std::int64_t>(*l.start_ms, 0);
    const std::int64_t hours = t / 3'600'000, minutes = (t / 60'000) % 60, seconds = (t / 1'000) % 60;
    if (*l.start_ms < 3'600'000) return fmt::format("{}:{:02}", minutes, seconds);
    return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  }
  if (heading && l.anchor) return fmt::format("\u00a7 {}", *heading);
  return std::nullopt;
}

core::Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(const core::Db& db,
                                                                        std::span<const std::int64_t> ids) {
  const std::string json = chunk_ids_json(ids);
  return db.with_reader([&](core::Conn& conn) -> core::Result<std::unordered_map<std::int64_t, SearchHit>> {
    auto stmt =
        QUILO_TRY(conn.prepare_cached("SELECT c.id, c.source_id, s.title, s.kind, c.heading, c.text,\n"
                                      "    c.page_start, c.page_end, c.start_ms, c.end_ms, c.anchor, c.seq\n"
                                      "    FROM chunks c JOIN sources s ON s.id = c.source_id\n"
                                      "    WHERE c.id IN (SELECT value FROM json_each(?1))"));
    QUILO_TRY_VOID(stmt->bind(1, json));
    std::unordered_map<std::int64_t, SearchHit> out;
    while (QUILO_TRY(stmt->step())) {
      SearchHit h;
      h.chunk_id = QUILO_TRY(stmt->get<std::int64_t>(0));
      h.source_id = QUILO_TRY(stmt->get<std::string>(1));
      h.source_title = QUILO_TRY(stmt->get<std::string>(2));
      h.source_kind = QUILO_TRY(stmt->get<std::optional<std::string>>(3)).value_or("");
      h.heading = QUILO_TRY(stmt->get<std::optional<std::string>>(4));
      h.text = QUILO_TRY(stmt->get<std::string>(5));
      h.location.page_start = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(6));
      h.location.page_end = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(7));
      h.location.start_ms = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(8));
      h.location.end_ms = QUILO_TRY(stmt->get<std::optional<std::int64_t>>(9));
      h.location.anchor = QUILO_TRY(stmt->get<std::optional<std::string>>(10));
      h.seq = QUILO_TRY(stmt->get<std::int64_t>(11));
      h.location.label = location_label(h.location, h.heading);
      out.insert_or_assign(h.chunk_id, std::move(h));
    }
    return out;
  });
}

Citation citation_from_passage(const SearchHit& p, bool valid) {
  Citation c;
  c.chunk_id = p.chunk_id;
  c.source_id = p.source_id;
  c.source_title = p.source_title;
  c.source_kind = p.source_kind;
  c.location = p.location;
  c.label = p.location.label.value_or("");
  c.valid = valid;
  c.snippet = text::collapse_white_space(p.text);
  return c;
}

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_cite_command(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("cite") != std::string::npos && lower != "citestyle" && lower != "citesetup";
}

// Reads the arguments of a citation command from `at` (just past its name and star). Answers
// the record's keys and end, or none when the command is abandoned or read no brace group.
struct Arguments {
  std::vector<std::string> keys;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<Arguments> read_arguments(std::string_view text, std::size_t at) {
  Arguments args;
  bool braces = false;
  for (;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at >= text.size()) break;
    if (text[at] == '[' && !braces) {
      const auto close = text.find(']', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      at = close + 1;
    } else if (text[at] == '{') {
      const auto close = text.find('}', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inside = text.substr(at + 1, close - at - 1);
      if (inside.find_first_of("{\\") != std::string_view::npos) return std::nullopt;
      std::size_t from = 0;
      for (;;) {
        const auto comma = inside.find(',', from);
        const std::string_view piece = text::trim_white_space(
            inside.substr(from, comma == std::string_view::npos ? inside.npos : comma - from));
        if (!piece.empty() && piece != "*") args.keys.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      braces = true;
      at = close + 1;
      args.end = at;
    } else {
      break;
    }
  }
  if (!braces) return std::nullopt;
  return args;
}

}  // namespace

std::vector<TexCite> tex_cite_keys(std::string_view text) {
  std::vector<TexCite> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '%') {
      const auto line_end = text.find('\n', at);
      at = line_end == std::string_view::npos ? text.size() : line_end;
      continue;
    }
    if (c != '\\') {
      ++at;
      continue;
    }
    std::size_t name_end = at + 1;
    while (name_end < text.size() && ascii_letter(text[name_end])) ++name_end;
    if (name_end == at + 1) {
      at += 2;  // an escaped character: "\%" starts no comment, "\\" no command
      continue;
    }
    const std::string_view name = text.substr(at + 1, name_end - at - 1);
    if (!is_cite_command(name)) {
      at = name_end;
      continue;
    }
    std::size_t args_at = name_end;
    if (args_at < text.size() && text[args_at] == '*') ++args_at;
    auto args = read_arguments(text, args_at);
    if (!args) {
      at = name_end;
      continue;
    }
    out.push_back({std::string(name), std::move(args->keys), at, args->end});
    at = args->end;
  }
  return out;
}

}  // namespace quilo::embed
