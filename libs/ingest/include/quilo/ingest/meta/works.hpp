#pragma once
// Published works as the scholarly services describe them: Crossref items and searches,
// OpenAlex works and abstracts, and the cached OpenAlex lookup by DOI. The readers never
// fail on a reply's content: what they cannot read stays empty or is skipped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/meta/http.hpp"

namespace quilo::ingest::meta {

// One published work as the metadata lookups fill it.
struct WorkMetadata {
  std::optional<std::int64_t> year;
  std::vector<core::Author> authors;
  std::optional<std::string> title;
  std::optional<std::string> venue;
  std::optional<std::string> doi;       // lower case
  std::optional<std::string> arxiv_id;  // without a version
  std::optional<std::string> abstract;  // plain text
  friend bool operator==(const WorkMetadata&, const WorkMetadata&) = default;
};

// A reply body as JSON; JSON null when it is not JSON or nests deeper than any reply of the
// services does.
JsonValue parse_json_reply(std::string_view body);

// Tags out (each becomes a space), then character references decoded, then white space
// collapsed.
std::string clean_markup(std::string_view text);
// An OpenAlex abstract_inverted_index back into text; none when it gives no word.
[[nodiscard]] std::optional<std::string> abstract_from_inverted_index(const JsonValue& index);
[[nodiscard]] std::optional<core::Author> crossref_author(const JsonValue& author);
// One Crossref work item; none without a usable title.
[[nodiscard]] std::optional<WorkMetadata> crossref_item_metadata(const JsonValue& item);
// Up to five Crossref works for a bibliographic text, in the reply's order.
[[nodiscard]] std::expected<std::vector<WorkMetadata>, MetadataHttpError> search_crossref(
    const MetadataHttp& http, std::string_view crossref_base, std::string_view query);
// The record with its abstract from OpenAlex when it has a DOI and no abstract yet; never
// fails (any problem leaves the abstract empty).
WorkMetadata fill_openalex_abstract(const MetadataHttp& http, std::string_view openalex_base,
                                    WorkMetadata work);

// ---- OpenAlex works ----

// A work found online, as OpenAlex describes it.
struct FoundWork {
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> cited_by_count;
  std::string title;
  std::vector<std::string> authors;  // display names, in order
  std::optional<std::string> venue;
  std::optional<std::string> doi;       // without the resolver address, lower case
  std::optional<std::string> url;       // the DOI address when there is a DOI, else the landing page
  std::optional<std::string> abstract;  // plain text
  std::optional<std::string> free_pdf;  // an openly readable PDF
  friend bool operator==(const FoundWork&, const FoundWork&) = default;
};

// The members OpenAlex is asked for.
inline constexpr std::string_view kOpenAlexSelect =
    "id,doi,title,display_name,authorships,publication_year,primary_location,best_oa_location,open_access,"
    "abstract_inverted_index,cited_by_count";

// One OpenAlex work object (a whole work reply, or JSON null); none when it holds no work
// (not an object, or no title).
[[nodiscard]] std::optional<FoundWork> parse_openalex_work(const JsonValue& work);

// The process-wide cache of OpenAlex answers by DOI, absent answers included; when full it
// is emptied whole before the next answer is stored.
class LookupCache {
 public:
  static constexpr std::size_t kCapacity = 500;
  // The cache every caller shares unless given its own.
  static LookupCache& shared();
  // None: not cached. A cached answer may itself be absent.
  [[nodiscard]] std::optional<std::optional<FoundWork>> get(const std::string& key) const;
  void put(const std::string& key, std::optional<FoundWork> answer);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::optional<FoundWork>, std::less<>> entries_;
};

// The OpenAlex work with this DOI: none when OpenAlex answers 404 or its reply holds no work;
// both kinds of answer are cached. Failures are returned and not cached.
[[nodiscard]] std::expected<std::optional<FoundWork>, MetadataHttpError> lookup_metadata(
    const MetadataHttp& http, const MetadataServices& services, std::string_view doi);
[[nodiscard]] std::expected<std::optional<FoundWork>, MetadataHttpError> lookup_metadata(
    const MetadataHttp& http, LookupCache& cache, const MetadataServices& services, std::string_view doi);
// One OpenAlex works search: at most five works, in the service's order.
[[nodiscard]] std::expected<std::vector<FoundWork>, MetadataHttpError> search_openalex_works(
    const MetadataHttp& http, const MetadataServices& services, std::string_view text);

}  // namespace quilo::ingest::meta
