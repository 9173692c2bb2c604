#pragma once
// Which published work a PDF is: by the DOI printed in it, then its arXiv identifier, then
// its title, asking Crossref and the arXiv export API. Never fails: a service that cannot be
// reached or answers unexpectedly ends the search with a log line and "not found".

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilo/ingest/meta/http.hpp"
#include "quilo/ingest/meta/works.hpp"

namespace quilo::ingest::meta {

struct PdfLine {
  std::string text;
  float font_size = 0;  // comparable between the lines of one page
};

// What a PDF says of itself.
struct PdfInfo {
  std::vector<std::string> info_texts;  // the Subject and Keywords entries, when not empty
  std::vector<PdfLine> lines;           // the first page's lines in reading order
  std::optional<std::string> title;     // the Title entry, when not empty
};

struct MetadataInput {
  std::string page_text;  // the text of pages 1 and 2
  PdfInfo pdf_info;
};

struct MetadataFound {
  WorkMetadata work;
};
struct MetadataNotFound {
  std::optional<std::string> title_candidate;  // the title the document itself suggests
};
using MetadataMatch = std::variant<MetadataFound, MetadataNotFound>;

// The title the document suggests: its Title entry when that looks like a title, else the
// first run of largest-font lines of page 1 when they do.
[[nodiscard]] std::optional<std::string> document_title_candidate(const PdfInfo& info);

// 1 - distance / longer length over the normalised titles; 0 when both are empty.
double title_similarity(std::string_view a, std::string_view b);

// One arXiv Atom entry (the text inside <entry>) for the identifier asked for; none without
// a usable title.
[[nodiscard]] std::optional<WorkMetadata> parse_arxiv_entry(std::string_view entry,
                                                            std::string_view arxiv_id);

MetadataMatch match_metadata(const MetadataHttp& http, const MetadataServices& services,
                             const MetadataInput& input);

}  // namespace quilo::ingest::meta
