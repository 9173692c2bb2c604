#pragma once
// Pasted web links: checked (web schemes and ports only, no credentials, nothing on this
// computer or the local network), put in normal form, given the key under which the
// library recognises the same item again, and classified by service (a video, a Google
// document or Drive file, an arXiv paper, a DOI, or any other page) with a plan of where
// its content is fetched from. Links are read by the one URL parser (quilo/base/url.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilo/base/url.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Longest pasted text, in bytes, once trimmed.
inline constexpr std::size_t kMaxLinkBytes = 4096;

enum class GoogleFile : std::uint8_t { Doc = 0, Slides = 1, Sheet = 2, DriveFile = 3 };

struct YouTubeFetch {
  std::string video_id;  // 11 characters
  friend bool operator==(const YouTubeFetch&, const YouTubeFetch&) = default;
};
struct GoogleFetch {
  std::string file_id;
  std::string export_url;
  GoogleFile file = GoogleFile::Doc;
  friend bool operator==(const GoogleFetch&, const GoogleFetch&) = default;
};
struct ArxivFetch {
  std::string id;  // as found, with its version when it had one
  std::string pdf_url;
  friend bool operator==(const ArxivFetch&, const ArxivFetch&) = default;
};
struct DoiFetch {
  std::string doi;  // lower case
  friend bool operator==(const DoiFetch&, const DoiFetch&) = default;
};
struct WebFetch {
  std::string page_url;  // the link without its fragment
  friend bool operator==(const WebFetch&, const WebFetch&) = default;
};
using LinkFetch = std::variant<YouTubeFetch, GoogleFetch, ArxivFetch, DoiFetch, WebFetch>;

struct ClassifiedLink {
  std::string url;      // the parsed link, fragment included
  std::string url_key;  // the same item pasted again gives the same key
  std::string title;    // shown until the real title is fetched
  LinkFetch fetch;
  std::string kind;  // "web", "pdf", "youtube", "gdoc", "gslides" or "gsheet"
  friend bool operator==(const ClassifiedLink&, const ClassifiedLink&) = default;
};

// The pasted text checked and classified, or Invalid with a sentence for the user.
[[nodiscard]] Result<ClassifiedLink> classify_link(std::string_view pasted);

// The video id of a YouTube watch, short, embed, shorts or live link; none otherwise.
[[nodiscard]] std::optional<std::string> youtube_video_id(std::string_view link);
// Exactly 11 characters, each an ASCII letter or digit, "-" or "_".
bool is_video_id(std::string_view text) noexcept;
// Its port, or its scheme's default port, is 80 or 443.
bool uses_web_port(const base::Url& url);
// Its host is neither this computer nor the local network; false without a host.
bool is_public_host(const base::Url& url);
// A host name (or a bracketed or bare address) outside this computer and the local network.
bool is_public_domain(std::string_view host);
bool is_public_ip(std::uint32_t ipv4) noexcept;
bool is_public_ip(const std::array<std::uint16_t, 8>& ipv6) noexcept;

}  // namespace quilo::core
