#include "quilo/ingest/meta/matching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/store/author_names.hpp"
#include "quilo/ingest/meta/identifiers.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/ingest/meta/regex.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::meta";
constexpr std::string_view kFailure = "arXiv pattern";
constexpr double kTitleSimilarity = 0.92;

const Regex& entry_pattern() {
  static const Regex re(R"((?s)<entry>(.*?)</entry>)", kFailure);
  return re;
}
const Regex& title_re() {
  static const Regex re(R"((?s)<title[^>]*>(.*?)</title>)", kFailure);
  return re;
}
const Regex& author_re() {
  static const Regex re(R"((?s)<author>\s*<name>(.*?)</name>)", kFailure);
  return re;
}
const Regex& published_re() {
  static const Regex re(R"(<published>(\d{4}))", kFailure);
  return re;
}
const Regex& journal_ref_re() {
  static const Regex re(R"((?s)<arxiv:journal_ref[^>]*>(.*?)</arxiv:journal_ref>)", kFailure);
  return re;
}
const Regex& doi_re() {
  static const Regex re(R"((?s)<arxiv:doi[^>]*>(.*?)</arxiv:doi>)", kFailure);
  return re;
}
const Regex& summary_re() {
  static const Regex re(R"((?s)<summary[^>]*>(.*?)</summary>)", kFailure);
  return re;
}

bool has_letter(std::string_view s) {
  for (char32_t c : text::code_points(s))
    if ((c < 0x80 && text::is_alphabetic(c)) || (c >= 0xAA && text::is_alphabetic(c))) return true;
  return false;
}

[[nodiscard]] std::optional<std::string> first_group(const Regex& re, std::string_view text) {
  if (auto m = re.find(text)) return std::string(m->str(text, 1));
  return std::nullopt;
}

struct Stop {
  MetadataHttpError error;
};

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

std::unordered_set<std::string> word_set(std::string_view page_text) {
  std::unordered_set<std::string> words;
  const std::string normal = normalize_for_match(page_text);
  for (std::string_view w : text::split_white_space(normal)) words.emplace(w);
  return words;
}

bool printed_in(const WorkMetadata& item, const std::unordered_set<std::string>& words) {
  for (const core::Author& a : item.authors) {
    std::string family = normalize_for_match(a.family);
    if (family.empty()) continue;
    auto parts = text::split_white_space(family);
    if (std::all_of(parts.begin(), parts.end(),
                    [&](std::string_view p) { return words.contains(std::string(p)); }))
      return true;
  }
  return item.year && words.contains(fmt::format("{}", *item.year));
}

}  // namespace

std::optional<std::string> document_title_candidate(const PdfInfo& info) {
  if (info.title && looks_like_title(*info.title)) return info.title;
  std::optional<float> reference;
  for (const PdfLine& l : info.lines)
    if (l.font_size > 0 && has_letter(l.text) && (!reference || l.font_size > *reference))
      reference = l.font_size;
  if (!reference) return std::nullopt;
  std::string title;
  bool started = false;
  for (const PdfLine& l : info.lines) {
    if (std::fabs(l.font_size - *reference) < 0.5f) {
      push_text_line(title, l.text);
      started = true;
    } else if (started) {
      break;
    }
  }
  if (looks_like_title(title)) return title;
  return std::nullopt;
}

double title_similarity(std::string_view a, std::string_view b) {
  std::u32string x = text::decode_utf8(normalize_for_match(a));
  std::u32string y = text::decode_utf8(normalize_for_match(b));
  if (x.empty() && y.empty()) return 0;
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  const double d = static_cast<double>(row[y.size()]);
  return 1.0 - d / static_cast<double>(std::max(x.size(), y.size()));
}

std::optional<WorkMetadata> parse_arxiv_entry(std::string_view entry, std::string_view arxiv_id) {
  auto title = first_group(title_re(), entry);
  if (!title) return std::nullopt;
  WorkMetadata w;
  std::string clean = clean_markup(*title);
  if (clean.empty() || clean == "Error") return std::nullopt;
  w.title = std::move(clean);
  for (const Match& m : author_re().find_all(entry))
    if (auto name = core::parse_author_names(clean_markup(m.str(entry, 1))))
      w.authors.push_back(std::move(*name));
  if (auto m = published_re().find(entry)) {
    std::int64_t year = 0;
    bool ascii = true;
    for (char c : m->str(entry, 1)) {
      if (c < '0' || c > '9') ascii = false;
      else year = year * 10 + (c - '0');
    }
    if (ascii) w.year = year;
  }
  if (auto venue = first_group(journal_ref_re(), entry)) w.venue = clean_markup(*venue);
  if (auto doi = first_group(doi_re(), entry)) w.doi = text::to_lower(clean_markup(*doi));
  w.arxiv_id = std::string(arxiv_id);
  if (auto summary = first_group(summary_re(), entry)) {
    std::string s = clean_markup(*summary);
    if (!s.empty()) w.abstract = std::move(s);
  }
  return w;
}

MetadataMatch match_metadata(const MetadataHttp& http, const MetadataServices& services,
                             const MetadataInput& input) {
  std::string identifier_text;
  for (const std::string& t : input.pdf_info.info_texts) {
    if (!identifier_text.empty()) identifier_text += '\n';
    identifier_text += t;
  }
  identifier_text += '\n';
  identifier_text += input.page_text;
  const std::optional<std::string> doi = find_doi(identifier_text);
  const std::optional<std::string> arxiv_id = find_arxiv_id(identifier_text);
  const std::optional<std::string> candidate = document_title_candidate(input.pdf_info);

  auto search = [&]() -> std::expected<std::optional<WorkMetadata>, Stop> {
    if (doi) {
      auto url = join_segments(services.crossref, {"works", *doi});
      if (!url) return std::unexpected(Stop{MetadataHttpError::unreachable("the server")});
      auto reply = http.get(*url);
      if (!reply) return std::unexpected(Stop{reply.error()});
      if (is_2xx(reply->status)) {
        const JsonValue body = parse_json_reply(reply->body);
        const JsonValue message =
            body.is_object() && body.contains("message") ? body["message"] : JsonValue();
        if (auto record = crossref_item_metadata(message)) {
          record->arxiv_id = arxiv_id;
          // The abstract fill never fails on its own; a lost connection only leaves it empty.
          return fill_openalex_abstract(http, services.openalex, std::move(*record));
        }
      } else if (reply->status != 404) {
        return std::unexpected(Stop{MetadataHttpError::status_error(*url, reply->status)});
      }
    }
    if (arxiv_id) {
      auto query = join_segments(services.arxiv, {"query"});
      if (!query) return std::unexpected(Stop{MetadataHttpError::unreachable("the server")});
      const std::string url = fmt::format("{}?id_list={}", *query, base::form_urlencode(*arxiv_id));
      auto reply = http.get(url);
      if (!reply) return std::unexpected(Stop{reply.error()});
      if (is_2xx(reply->status)) {
        if (auto m = entry_pattern().find(reply->body)) {
          if (auto record = parse_arxiv_entry(m->str(reply->body, 1), *arxiv_id)) {
            if (record->doi && text::count_code_points(*record->doi) >= 9 &&
                record->doi->starts_with("10.48550/"))
              record->doi.reset();
            return record;
          }
        }
      } else if (reply->status != 400 && reply->status != 404) {
        return std::unexpected(Stop{MetadataHttpError::status_error(url, reply->status)});
      }
    }
    if (candidate) {
      auto items = search_crossref(http, services.crossref, *candidate);
      if (!items) return std::unexpected(Stop{items.error()});
      const auto words = word_set(input.page_text);
      for (WorkMetadata& item : *items) {
        if (!item.title) continue;
        const std::string a = normalize_for_match(*candidate), b = normalize_for_match(*item.title);
        if (a.empty() && b.empty()) continue;
        if (title_similarity(*candidate, *item.title) < kTitleSimilarity) continue;
        if (!printed_in(item, words)) continue;
        return fill_openalex_abstract(http, services.openalex, std::move(item));
      }
    }
    return std::optional<WorkMetadata>();
  };

  auto found = search();
  if (!found) {
    QLOG_INFO("metadata lookup stopped: {}", found.error().error.display());
    return MetadataNotFound{candidate};
  }
  if (*found) return MetadataFound{std::move(**found)};
  return MetadataNotFound{candidate};
}

}  // namespace quilo::ingest::meta
