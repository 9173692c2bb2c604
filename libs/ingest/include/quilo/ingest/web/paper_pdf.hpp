#pragma once
// What finding a paper's PDF borrows from the web extraction: trying candidate addresses in
// order with an address tried at most once per search, and the arXiv and title helpers. The
// search itself, and the services it asks, are others'; the narrow views of them used here
// are declared beside the helpers.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/web/fetch_client.hpp"

namespace quilo::ingest::meta {
class MetadataHttp;
}

namespace quilo::ingest::web {

// The base addresses of the metadata services: Crossref, the arXiv export API (the address to
// which "query" is added), OpenAlex and Unpaywall.
struct MetadataServices {
  std::string crossref;
  std::string arxiv;
  std::string openalex;
  std::string unpaywall;
};

// The metadata HTTP client as the PDF search uses it.
class MetadataHttp {
 public:
  struct Reply {
    std::uint16_t status = 0;
    std::string body;
  };
  virtual ~MetadataHttp() = default;
  // A transport failure is the error's text.
  [[nodiscard]] virtual std::expected<Reply, std::string> get(std::string_view url) const = 0;
};

// Hidden web views that share the user's browser state (cookies, sign-ins), so that pages
// behind a bot check or a sign-in can load.
class WebViewFetcher {
 public:
  struct Page {
    std::string html;
    std::string final_url;  // may be empty
  };
  virtual ~WebViewFetcher() = default;
  [[nodiscard]] virtual std::expected<Page, std::string> fetch_page(std::string_view url,
                                                                    const StopCheck& stop) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> fetch_pdf(std::string_view url,
                                                                          const StopCheck& stop) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> fetch_pdf_via_library(
      std::string_view url, const StopCheck& stop) const = 0;
};

// The address the search asks Unpaywall to answer to: the maker's, naming the application.
inline constexpr std::string_view kUnpaywallContact = "contact@quilo.app";

// One entry of an arXiv Atom reply, as the PDF search reads it.
struct ArxivEntry;
// Reads one entry's text with its id; none for an entry it rejects.
using ArxivEntryParser =
    std::function<std::optional<ArxivEntry>(std::string_view entry, std::string_view id)>;

// The metadata client of the metadata readers, seen through the narrow view above.
[[nodiscard]] std::shared_ptr<const MetadataHttp> pdf_search_metadata(
    std::shared_ptr<const meta::MetadataHttp> client);

// What a caller lends a PDF search.
struct PaperPdfContext {
  const MetadataHttp* metadata = nullptr;
  MetadataServices services;
  const FetchClient* page_fetcher = nullptr;
  const WebViewFetcher* web_view = nullptr;  // optional
  std::optional<std::string> library_proxy;  // optional: the user's proxy prefix
  // The public services' fixed addresses, held here so that tests can point them elsewhere.
  std::string doi_resolver = "https://doi.org";             // "/" and the DOI are added
  std::string arxiv_pdf_base = "https://export.arxiv.org";  // "/pdf/" and the id are added
  std::string arxiv_host = "arxiv.org";                     // of the ids in Atom replies
  std::string contact_email{kUnpaywallContact};
  // Reads arXiv entries; empty: the metadata readers' own.
  ArxivEntryParser parse_arxiv_entry;
};

// Which stage of the search produced a PDF.
enum class PdfVia : std::uint8_t { OpenAlex, Unpaywall, Preprint, Publisher, Library };
std::string_view pdf_via_name(PdfVia via) noexcept;

struct PaperPdf {
  std::string bytes;
  std::string file_name;
  PdfVia via = PdfVia::OpenAlex;
};

// What is known of a paper when its PDF is looked for.
struct PaperPdfRequest {
  std::optional<std::int64_t> year;
  std::string title;
  std::vector<std::string> candidate_links;
  std::optional<std::string> doi;
  std::optional<std::string> first_author_family;
};

struct PaperPdfOutcome {
  std::optional<PaperPdf> found;
  bool had_candidates = false;  // NotFound only
};

// The PDF search as the fetch step calls it.
using PaperPdfFinder =
    std::function<PaperPdfOutcome(const PaperPdfContext&, const PaperPdfRequest&, const StopCheck&)>;

// Acceptable PDF bodies: 2,048 bytes to 80 MiB, "%PDF-" within the first 1024 bytes.
inline constexpr std::size_t kMinPdfBody = 2'048;
inline constexpr std::size_t kMaxPdfBody = 83'886'080;
bool is_acceptable_pdf_body(std::string_view body) noexcept;
// "%PDF-" wholly within the first 1024 bytes.
bool has_pdf_marker(std::string_view body) noexcept;

// The first acceptable PDF among the candidates (http and https ones not yet in `tried`, each
// added to it), by direct download and then, when the context lends web views, through them.
[[nodiscard]] std::optional<PaperPdf> try_pdf_candidates(const PaperPdfContext& ctx,
                                                         std::span<const std::string> candidates, PdfVia via,
                                                         const StopCheck& stop, std::set<std::string>& tried);

// The last word of a name, letters and digits only, lower-cased; empty without a word.
std::string surname_key(std::string_view name);
// Each maximal run of letters and digits, in order.
std::vector<std::string_view> split_words(std::string_view text);

struct ArxivEntry {
  std::string arxiv_id;  // without version
  std::string title;
  std::optional<std::int64_t> year;
  std::vector<core::Author> authors;
  std::optional<std::string> doi;
};
// The metadata readers' parser of one arXiv entry, as the search reads entries.
[[nodiscard]] std::optional<ArxivEntry> read_arxiv_entry(std::string_view entry, std::string_view id);

// The entries of an Atom reply, in order, that carry an id on `arxiv_host` and that the
// parser accepts.
class ArxivAtomEntries {
 public:
  ArxivAtomEntries(std::string_view reply, std::string arxiv_host, ArxivEntryParser parser);
  [[nodiscard]] std::optional<ArxivEntry> next();

 private:
  std::string_view rest_;
  std::string host_;
  ArxivEntryParser parser_;
};
inline ArxivAtomEntries parse_arxiv_atom_id(std::string_view reply, std::string arxiv_host,
                                            ArxivEntryParser parser) {
  return ArxivAtomEntries(reply, std::move(arxiv_host), std::move(parser));
}
// The id in an entry's text: the first <id> that holds an http(s) address on the host with
// "/abs/" and the id, a version suffix left out.
[[nodiscard]] std::optional<std::string> arxiv_entry_id(std::string_view entry, std::string_view arxiv_host);

struct TitleMatch {
  const ArxivEntry* entry = nullptr;
  std::optional<std::int64_t> year;
  std::optional<std::string> doi;
};

// Steps through entries whose normalised title matches `normalized_title` and whose year,
// when both are known, is at most one from `year`.
class TitleMatches {
 public:
  TitleMatches(std::span<const ArxivEntry> entries, std::string normalized_title,
               std::optional<std::int64_t> year)
      : entries_(entries), title_(std::move(normalized_title)), year_(year) {}
  [[nodiscard]] std::optional<TitleMatch> next();

 private:
  std::span<const ArxivEntry> entries_;
  std::string title_;
  std::optional<std::int64_t> year_;
  std::size_t index_ = 0;
};
inline TitleMatches next_title_match(std::span<const ArxivEntry> entries, std::string normalized_title,
                                     std::optional<std::int64_t> year) {
  return TitleMatches(entries, std::move(normalized_title), year);
}

// Looks for a downloadable PDF of the paper, stage after stage, stopping at the first that
// passes the acceptable-body test: the caller's links and OpenAlex's locations, Unpaywall's,
// an arXiv preprint whose first author, year and title agree, the publisher's landing page
// (through the web views when it is refused or challenged), and the user's library proxy.
// Never fails: a stage that goes wrong yields nothing. Runs on the caller's thread, one
// request at a time; `should_stop` is asked between stages and before each download.
[[nodiscard]] PaperPdfOutcome find_paper_pdf(const PaperPdfContext& ctx, const PaperPdfRequest& request,
                                             const StopCheck& should_stop);

}  // namespace quilo::ingest::web
