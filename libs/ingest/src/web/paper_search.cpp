// Finding a downloadable PDF of a paper: the caller's links and OpenAlex, Unpaywall, an arXiv
// preprint, the publisher's landing page, and the user's library proxy, in that order.
#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/store/neighbours.hpp"
#include "quilo/ingest/meta/http.hpp"
#include "quilo/ingest/meta/matching.hpp"
#include "quilo/ingest/meta/works.hpp"
#include "quilo/ingest/web/links.hpp"
#include "quilo/ingest/web/paper_pdf.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::web {
namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::paper_pdf";

// The OpenAlex reply and the landing page are read this far, whatever their type.
constexpr std::uint64_t kServicePageLimit = 4'194'304;

bool is_web_address(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Percent-encodes everything a path segment may not hold as it is ("/" included).
std::string path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The base address with its last empty path segment (a trailing "/") removed and the
// segments added; none when the base does not parse.
[[nodiscard]] std::optional<base::Url> with_segments(std::string_view base_address,
                                                     std::initializer_list<std::string> segments) {
  auto base = base::parse_url(base_address);
  if (!base || base->has_opaque_path()) return std::nullopt;
  std::vector<std::string> path = base->path_segments();
  if (!path.empty() && path.back().empty()) path.pop_back();
  std::string text;
  for (const std::string& s : path) text += "/" + s;
  for (const std::string& s : segments) text += "/" + s;
  auto joined = base::parse_url(text.empty() ? "/" : text, &*base);
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

// Appends each string value that is a web address and was not taken before.
void take_address(const JsonValue* value, std::vector<std::string>& taken) {
  if (!value || !value->is_string()) return;
  std::string s = value->get<std::string>();
  if (!is_web_address(s) || std::find(taken.begin(), taken.end(), s) != taken.end()) return;
  taken.push_back(std::move(s));
}

const JsonValue* member(const JsonValue& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// The PDF addresses of a service's JSON reply: `key` of `best`, then `key` of each element of
// `list`.
std::vector<std::string> pdf_addresses(const JsonValue& reply, const char* best, const char* list,
                                       const char* key) {
  std::vector<std::string> taken;
  if (const JsonValue* b = member(reply, best)) take_address(member(*b, key), taken);
  if (const JsonValue* l = member(reply, list); l && l->is_array())
    for (const JsonValue& location : *l) take_address(member(location, key), taken);
  return taken;
}

std::vector<std::string> openalex_addresses(const PaperPdfContext& ctx, const std::string& doi) {
  if (ctx.page_fetcher == nullptr) return {};
  auto url = with_segments(ctx.services.openalex, {"works", path_segment("doi:" + doi)});
  if (!url) return {};
  FetchRequest request;
  request.url = url->href();
  request.accept = "application/json";
  request.body_limit = [](std::optional<std::string_view>) { return kServicePageLimit; };
  auto reply = ctx.page_fetcher->get(request);
  if (!reply || !is_success(reply->status)) return {};
  const JsonValue json = meta::parse_json_reply(reply->body);
  if (json.is_null()) return {};
  return pdf_addresses(json, "best_oa_location", "locations", "pdf_url");
}

std::vector<std::string> unpaywall_addresses(const PaperPdfContext& ctx, const std::string& doi) {
  if (ctx.metadata == nullptr) return {};
  auto base = base::parse_url(ctx.services.unpaywall);
  if (!base || base->has_opaque_path()) return {};
  std::string path = base->pathname();
  while (path.ends_with('/')) path.pop_back();
  auto url = base::parse_url(path + "/v2/" + doi, &*base);
  if (!url) return {};
  url->set_search("email=" + base::form_urlencode(ctx.contact_email));
  auto reply = ctx.metadata->get(url->href());
  if (!reply || !is_success(reply->status)) return {};
  const JsonValue json = meta::parse_json_reply(reply->body);
  if (json.is_null()) return {};
  return pdf_addresses(json, "best_oa_location", "oa_locations", "url_for_pdf");
}

[[nodiscard]] std::optional<std::string> preprint_address(const PaperPdfContext& ctx,
                                                          const PaperPdfRequest& request) {
  if (ctx.metadata == nullptr || !request.first_author_family) return std::nullopt;
  const std::string key = surname_key(*request.first_author_family);
  if (key.empty()) return std::nullopt;
  if (text::is_blank(request.title)) return std::nullopt;
  const std::vector<std::string_view> words = split_words(request.title);
  if (words.empty()) return std::nullopt;

  auto url = with_segments(ctx.services.arxiv, {"query"});
  if (!url) return std::nullopt;
  std::string phrase;
  for (std::string_view w : words) {
    if (!phrase.empty()) phrase += ' ';
    phrase += w;
  }
  url->set_search(
      base::serialize_form_urlencoded({{"search_query", "ti:\"" + phrase + "\""}, {"max_results", "5"}}));
  auto reply = ctx.metadata->get(url->href());
  if (!reply || !is_success(reply->status)) return std::nullopt;

  const ArxivEntryParser parser =
      ctx.parse_arxiv_entry ? ctx.parse_arxiv_entry : ArxivEntryParser(read_arxiv_entry);
  std::vector<ArxivEntry> passing;
  auto entries = parse_arxiv_atom_id(reply->body, ctx.arxiv_host, parser);
  while (auto entry = entries.next()) {
    if (entry->authors.empty() || surname_key(entry->authors.front().family) != key) continue;
    if (request.year && entry->year && std::llabs(*request.year - *entry->year) > 2) continue;
    passing.push_back(std::move(*entry));
  }
  std::vector<TitleMatch> matches;
  auto titles = next_title_match(passing, core::normalize_title(request.title), std::nullopt);
  while (auto m = titles.next()) matches.push_back(*m);
  if (matches.empty()) return std::nullopt;
  const auto same_doi = [&](const TitleMatch& m) { return m.doi == matches.front().doi; };
  if (!std::all_of(matches.begin(), matches.end(), same_doi)) return std::nullopt;
  return fmt::format("{}/pdf/{}", ctx.arxiv_pdf_base, matches.front().entry->arxiv_id);
}

std::vector<std::string> landing_candidates(const PaperPdfContext& ctx, const std::string& landing,
                                            const StopCheck& stop) {
  const auto stopped = [&] { return stop && stop(); };
  if (ctx.page_fetcher != nullptr) {
    FetchRequest request;
    request.url = landing;
    request.accept = std::string(kLinkAccept);
    request.body_limit = [](std::optional<std::string_view>) { return kServicePageLimit; };
    if (auto reply = ctx.page_fetcher->get(request)) {
      const std::uint16_t status = reply->status;
      if (is_success(status) && reply->body.size() >= 5 && reply->body.starts_with("%PDF-"))
        return {reply->final_url};
      if (is_success(status) && !is_bot_challenge(reply->body)) {
        const std::string html = decode_html_bytes(reply->body, reply->content_type);
        auto links = find_pdf_links(html, reply->final_url);
        if (!links.empty()) return links;
      }
    }
  }
  if (ctx.web_view != nullptr && !stopped()) {
    if (auto page = ctx.web_view->fetch_page(landing, stop))
      return find_pdf_links(page->html, page->final_url.empty() ? landing : page->final_url);
  }
  return {};
}

PaperPdfOutcome found(PaperPdf pdf) {
  const log::Fields fields = {{"via", std::string(pdf_via_name(pdf.via))}, {"kb", pdf.bytes.size() / 1024}};
  QLOG_INFO_F(fields, "paper pdf: found");
  return PaperPdfOutcome{std::move(pdf), false};
}

class MetadataView final : public MetadataHttp {
 public:
  explicit MetadataView(std::shared_ptr<const meta::MetadataHttp> client) : client_(std::move(client)) {}
  [[nodiscard]] std::expected<Reply, std::string> get(std::string_view url) const override {
    auto reply = client_->get(url);
    if (!reply) return std::unexpected(reply.error().display());
    return Reply{reply->status, std::move(reply->body)};
  }

 private:
  std::shared_ptr<const meta::MetadataHttp> client_;
};

}  // namespace

std::shared_ptr<const MetadataHttp> pdf_search_metadata(std::shared_ptr<const meta::MetadataHttp> client) {
  if (!client) return nullptr;
  return std::make_shared<MetadataView>(std::move(client));
}

[[nodiscard]] std::optional<ArxivEntry> read_arxiv_entry(std::string_view entry, std::string_view id) {
  auto work = meta::parse_arxiv_entry(entry, id);
  if (!work || !work->title) return std::nullopt;
  return ArxivEntry{work->arxiv_id.value_or(std::string(id)), *work->title, work->year,
                    std::move(work->authors), work->doi};
}

PaperPdfOutcome find_paper_pdf(const PaperPdfContext& ctx, const PaperPdfRequest& request,
                               const StopCheck& should_stop) {
  const auto stopped = [&] { return should_stop && should_stop(); };
  std::set<std::string> tried;
  PaperPdfOutcome outcome;

  // The caller's links, then OpenAlex's locations.
  std::vector<std::string> links = request.candidate_links;
  if (request.doi) {
    auto more = openalex_addresses(ctx, *request.doi);
    links.insert(links.end(), more.begin(), more.end());
  }
  outcome.had_candidates = !links.empty();
  if (auto pdf = try_pdf_candidates(ctx, links, PdfVia::OpenAlex, should_stop, tried))
    return found(std::move(*pdf));

  if (request.doi) {
    if (stopped()) return outcome;
    auto open = unpaywall_addresses(ctx, *request.doi);
    if (!open.empty()) outcome.had_candidates = true;
    if (auto pdf = try_pdf_candidates(ctx, open, PdfVia::Unpaywall, should_stop, tried))
      return found(std::move(*pdf));
  }

  if (stopped()) return outcome;
  if (auto preprint = preprint_address(ctx, request)) {
    const std::vector<std::string> one{*preprint};
    if (auto pdf = try_pdf_candidates(ctx, one, PdfVia::Preprint, should_stop, tried))
      return found(std::move(*pdf));
  }

  if (!request.doi) return outcome;
  std::string resolver = ctx.doi_resolver;
  while (resolver.ends_with('/')) resolver.pop_back();
  const std::string landing = resolver + "/" + *request.doi;
  if (stopped()) return outcome;
  const auto candidates = landing_candidates(ctx, landing, should_stop);
  if (auto pdf = try_pdf_candidates(ctx, candidates, PdfVia::Publisher, should_stop, tried))
    return found(std::move(*pdf));

  if (!ctx.library_proxy || ctx.web_view == nullptr || stopped()) return outcome;
  const std::string address =
      std::string(text::trim_white_space(*ctx.library_proxy)) + base::form_urlencode(landing);
  auto bytes = ctx.web_view->fetch_pdf_via_library(address, should_stop);
  if (!bytes) {
    QLOG_INFO("paper pdf: the library didn't give it: {}", bytes.error());
    return outcome;
  }
  if (is_acceptable_pdf_body(*bytes)) return found(PaperPdf{std::move(*bytes), "paper.pdf", PdfVia::Library});
  return outcome;
}

}  // namespace quilo::ingest::web
