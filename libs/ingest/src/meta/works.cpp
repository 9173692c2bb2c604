#include "quilo/ingest/meta/works.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/store/author_names.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kFailure = "markup pattern";

const Regex& tag_pattern() {
  static const Regex re(R"(<[^>]*>)", kFailure);
  return re;
}
const Regex& entity_pattern() {
  static const Regex re(R"(&(#x[0-9a-fA-F]+|#\d+|amp|lt|gt|quot|apos|nbsp);)", kFailure);
  return re;
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Replies nest a few levels; a hostile one nested deeper is read as no JSON at all, before the
// reader builds anything of it.
constexpr std::size_t kMaxJsonDepth = 256;

bool nests_too_deep(std::string_view body) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

JsonValue parse_json_reply(std::string_view body) {
  if (nests_too_deep(body)) return JsonValue();
  auto j = JsonValue::parse(body, nullptr, false);
  return j.is_discarded() ? JsonValue() : j;
}

namespace {

JsonValue parse_or_null(std::string_view body) { return parse_json_reply(body); }

const JsonValue* member(const JsonValue& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

[[nodiscard]] std::optional<std::string> string_member(const JsonValue& j, const char* name) {
  const JsonValue* m = member(j, name);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit value.
[[nodiscard]] std::optional<std::int64_t> as_int64(const JsonValue& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> first_text(const JsonValue& j, const char* name) {
  const JsonValue* m = member(j, name);
  if (!m || !m->is_array() || m->empty() || !(*m)[0].is_string()) return std::nullopt;
  return (*m)[0].get<std::string>();
}

[[nodiscard]] std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

[[nodiscard]] std::optional<char32_t> decode_reference(std::string_view body) {
  // body is "#x..." or "#..." without the ampersand and semicolon.
  const bool hex = body.size() > 1 && (body[1] == 'x');
  std::string_view digits = body.substr(hex ? 2 : 1);
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;  // \d admits other decimal digits
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

std::string clean_markup(std::string_view input) {
  std::string untagged = tag_pattern().replace_all(input, " ");
  std::string decoded = entity_pattern().replace_all(untagged, [&](const Match& m) -> std::string {
    std::string_view name = m.str(untagged, 1);
    if (name == "amp") return "&";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    if (name == "nbsp") return " ";
    if (auto c = decode_reference(name)) {
      std::string out;
      text::append_utf8(out, *c);
      return out;
    }
    return std::string(m.str(untagged));
  });
  return text::collapse_white_space(decoded);
}

std::optional<std::string> abstract_from_inverted_index(const JsonValue& index) {
  if (!index.is_object()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::string_view>> words;
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const JsonValue& pos : it.value()) {
      auto p = as_int64(pos);
      if (p && *p >= 0) words.emplace_back(*p, it.key());
    }
  }
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& [pos, word] : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return non_empty(std::move(out));
}

std::optional<core::Author> crossref_author(const JsonValue& author) {
  std::string given;
  std::optional<std::string> family;
  if (author.is_object()) {
    given = std::string(text::trim_white_space(string_member(author, "given").value_or("")));
    family = string_member(author, "family");
    if (!family) family = string_member(author, "name");
  }
  if (family) return core::Author{given, std::string(text::trim_white_space(*family))};
  return core::parse_author_names(given);
}

std::optional<WorkMetadata> crossref_item_metadata(const JsonValue& item) {
  if (!item.is_object()) return std::nullopt;
  auto title = first_text(item, "title");
  if (!title) return std::nullopt;
  WorkMetadata w;
  w.title = non_empty(clean_markup(*title));
  if (!w.title) return std::nullopt;
  if (const JsonValue* authors = member(item, "author"); authors && authors->is_array())
    for (const JsonValue& a : *authors)
      if (auto name = crossref_author(a)) w.authors.push_back(std::move(*name));
  for (const char* key : {"issued", "published-print", "published-online", "created"}) {
    const JsonValue* parts = member(item, key) ? member(*member(item, key), "date-parts") : nullptr;
    if (!parts || !parts->is_array() || parts->empty()) continue;
    const JsonValue& first = (*parts)[0];
    if (!first.is_array() || first.empty()) continue;
    if (auto y = as_int64(first[0])) {
      w.year = y;
      break;
    }
  }
  if (auto venue = first_text(item, "container-title")) w.venue = non_empty(clean_markup(*venue));
  if (auto doi = string_member(item, "DOI")) w.doi = text::to_lower(*doi);
  if (auto abstract = string_member(item, "abstract")) {
    std::string clean = clean_markup(*abstract);
    std::string_view rest = clean;
    if (rest.starts_with("Abstract")) {
      rest.remove_prefix(8);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '.' || rest.front() == ':'))
        rest.remove_prefix(1);
    }
    w.abstract = non_empty(std::string(rest));
  }
  return w;
}

std::expected<std::vector<WorkMetadata>, MetadataHttpError> search_crossref(const MetadataHttp& http,
                                                                            std::string_view crossref_base,
                                                                            std::string_view query) {
  auto works = join_segments(crossref_base, {"works"});
  if (!works) return std::vector<WorkMetadata>{};
  std::string url = fmt::format("{}?query.bibliographic={}&rows=5", *works, base::form_urlencode(query));
  auto reply = http.get(url);
  if (!reply) return std::unexpected(reply.error());
  if (!is_2xx(reply->status)) return std::unexpected(MetadataHttpError::status_error(url, reply->status));
  std::vector<WorkMetadata> out;
  JsonValue body = parse_or_null(reply->body);
  const JsonValue* message = member(body, "message");
  const JsonValue* items = message ? member(*message, "items") : nullptr;
  if (items && items->is_array())
    for (const JsonValue& item : *items)
      if (auto w = crossref_item_metadata(item)) out.push_back(std::move(*w));
  return out;
}

WorkMetadata fill_openalex_abstract(const MetadataHttp& http, std::string_view openalex_base,
                                    WorkMetadata work) {
  if (!work.doi || work.abstract) return work;
  auto url = join_segments(openalex_base, {"works", "doi:" + *work.doi});
  if (!url) return work;
  auto reply = http.get(*url);
  if (!reply || !is_2xx(reply->status)) return work;
  JsonValue body = parse_or_null(reply->body);
  if (const JsonValue* index = member(body, "abstract_inverted_index"))
    work.abstract = abstract_from_inverted_index(*index);
  return work;
}

// ---- OpenAlex works ----

namespace {

std::string bare_doi(std::string_view doi) {
  std::string lower = text::to_lower(text::trim_white_space(doi));
  for (std::string_view prefix :
       {"https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/", "doi:"})
    if (lower.starts_with(prefix)) return lower.substr(prefix.size());
  return lower;
}

[[nodiscard]] std::optional<std::string> web_address(const JsonValue* j, const char* name) {
  if (!j) return std::nullopt;
  auto v = string_member(*j, name);
  if (v && (v->starts_with("http://") || v->starts_with("https://"))) return v;
  return std::nullopt;
}

}  // namespace

std::optional<FoundWork> parse_openalex_work(const JsonValue& work) {
  if (!work.is_object()) return std::nullopt;
  FoundWork f;
  std::optional<std::string> title = string_member(work, "title");
  if (!title || text::is_blank(*title)) title = string_member(work, "display_name");
  if (!title) return std::nullopt;
  f.title = clean_markup(*title);
  if (f.title.empty()) return std::nullopt;
  if (const JsonValue* y = member(work, "publication_year")) f.year = as_int64(*y);
  if (const JsonValue* c = member(work, "cited_by_count")) f.cited_by_count = as_int64(*c);
  if (const JsonValue* authorships = member(work, "authorships"); authorships && authorships->is_array())
    for (const JsonValue& a : *authorships) {
      const JsonValue* author = member(a, "author");
      auto name = author ? string_member(*author, "display_name") : std::nullopt;
      if (!name) name = string_member(a, "raw_author_name");
      if (name && !text::is_blank(*name)) f.authors.emplace_back(text::trim_white_space(*name));
    }
  const JsonValue* primary = member(work, "primary_location");
  if (primary) {
    const JsonValue* source = member(*primary, "source");
    if (auto venue = source ? string_member(*source, "display_name") : std::nullopt; venue && !venue->empty())
      f.venue = venue;
  }
  if (auto doi = string_member(work, "doi")) f.doi = non_empty(bare_doi(*doi));
  if (f.doi) f.url = "https://doi.org/" + *f.doi;
  else if (auto landing = web_address(primary, "landing_page_url")) f.url = landing;
  else f.url = web_address(&work, "id");
  if (const JsonValue* index = member(work, "abstract_inverted_index"))
    f.abstract = abstract_from_inverted_index(*index);
  f.free_pdf = web_address(member(work, "best_oa_location"), "pdf_url");
  return f;
}

LookupCache& LookupCache::shared() {
  static LookupCache cache;
  return cache;
}

std::optional<std::optional<FoundWork>> LookupCache::get(const std::string& key) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void LookupCache::put(const std::string& key, std::optional<FoundWork> answer) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign(key, std::move(answer));
}

std::size_t LookupCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::expected<std::optional<FoundWork>, MetadataHttpError> lookup_metadata(const MetadataHttp& http,
                                                                           LookupCache& cache,
                                                                           const MetadataServices& services,
                                                                           std::string_view doi) {
  const std::string key = text::to_lower(text::trim_white_space(doi));
  if (auto cached = cache.get(key)) return *cached;
  auto works = join_segments(services.openalex, {"works", "doi:" + key});
  if (!works) return std::unexpected(MetadataHttpError::unreachable("the server"));
  const std::string url = fmt::format("{}?select={}", *works, base::form_urlencode(kOpenAlexSelect));
  auto reply = http.get(url);
  if (!reply) return std::unexpected(reply.error());
  std::optional<FoundWork> answer;
  if (is_2xx(reply->status)) answer = parse_openalex_work(parse_or_null(reply->body));
  else if (reply->status != 404) return std::unexpected(MetadataHttpError::status_error(url, reply->status));
  cache.put(key, answer);
  return answer;
}

std::expected<std::optional<FoundWork>, MetadataHttpError> lookup_metadata(const MetadataHttp& http,
                                                                           const MetadataServices& services,
                                                                           std::string_view doi) {
  return lookup_metadata(http, LookupCache::shared(), services, doi);
}

std::expected<std::vector<FoundWork>, MetadataHttpError> search_openalex_works(
    const MetadataHttp& http, const MetadataServices& services, std::string_view search) {
  auto works = join_segments(services.openalex, {"works"});
  if (!works) return std::unexpected(MetadataHttpError::unreachable("the server"));
  const std::string url = fmt::format("{}?search={}&per-page=5&select={}", *works,
                                      base::form_urlencode(search), base::form_urlencode(kOpenAlexSelect));
  auto reply = http.get(url);
  if (!reply) return std::unexpected(reply.error());
  if (!is_2xx(reply->status)) return std::unexpected(MetadataHttpError::status_error(url, reply->status));
  std::vector<FoundWork> out;
  JsonValue body = parse_or_null(reply->body);
  if (const JsonValue* results = member(body, "results"); results && results->is_array())
    for (const JsonValue& r : *results) {
      if (out.size() == 5) break;
      if (auto w = parse_openalex_work(r)) out.push_back(std::move(*w));
    }
  return out;
}

}  // namespace quilo::ingest::meta
