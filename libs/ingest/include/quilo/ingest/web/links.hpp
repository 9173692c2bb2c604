#pragma once
// Reading one link: fetching it as a browser would ask for it and sorting the reply into a
// PDF, a page or a failure with a sentence for the user; telling a bot-challenge page; decoding
// a page's bytes into text; and the PDF links a publisher's landing page announces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilo/ingest/web/fetch_client.hpp"

namespace quilo::ingest::web {

// The Accept value of a link fetch: pages first, PDFs next, anything last.
inline constexpr std::string_view kLinkAccept =
    "text/html,application/xhtml+xml,application/pdf;q=0.9,text/plain;q=0.8,*/*;q=0.5";
// Body limits of a link fetch.
inline constexpr std::uint64_t kPdfBodyLimit = 52'428'800;   // 50 MiB, PDF and octet-stream replies
inline constexpr std::uint64_t kPageBodyLimit = 10'485'760;  // 10 MiB, everything else

// Sentences of a link fetch that callers compare against.
inline constexpr std::string_view kPdfTooLarge =
    "This PDF is larger than 50 MB. Download it and add the file instead.";
inline constexpr std::string_view kNotAPdf = "The link didn't return a PDF.";

struct LinkPdf {
  std::string bytes;
  std::optional<std::string> file_name;  // the reply's own, else the address's last path segment
  std::string final_url;
};

// Any reply that is not a PDF: a page, or a file of another type; the caller decides.
struct LinkPage {
  FetchReply reply;
};

struct LinkFailure {
  enum class Reason : std::uint8_t { Transport, Cancelled, Status, PdfTooLarge, NotPdf };
  Reason reason = Reason::Transport;
  std::uint16_t status = 0;  // Status only
  std::string message;       // a sentence for the user
};

using LinkOutcome = std::variant<LinkPdf, LinkPage, LinkFailure>;

LinkOutcome fetch_link(const FetchClient& client, std::string_view url, const StopCheck& stop);

// The user's sentence for a reply that never came.
std::string transport_failure_sentence(const net::NetError& error);

// Whether the body is a bot-challenge or access-denied page rather than the content.
bool is_bot_challenge(std::string_view body);

// The page as UTF-8 text, decoded with the character set that a byte-order mark, the content
// type's charset parameter or a charset declaration near the start of the page names (in that
// order), UTF-8 otherwise. Malformed bytes become U+FFFD.
std::string decode_html_bytes(std::string_view body, std::optional<std::string_view> content_type);

// The encoding name a charset label stands for as browsers read it ("latin1" is windows-1252,
// "gb2312" is GBK...), lower case; none for a label nobody knows.
[[nodiscard]] std::optional<std::string> charset_for_label(std::string_view label);

// The PDF addresses a landing page announces: citation_pdf_url and .pdf identifiers of its
// meta tags first, then its alternate PDF links, resolved against `page_url`, http and https
// only, without repeats.
std::vector<std::string> find_pdf_links(std::string_view html, std::string_view page_url);

// A file name from a Content-Disposition value (filename* before filename); none without one.
[[nodiscard]] std::optional<std::string> content_disposition_file_name(std::string_view value);

}  // namespace quilo::ingest::web
