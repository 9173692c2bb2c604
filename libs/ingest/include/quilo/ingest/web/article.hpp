#pragma once
// Finding the article in a web page, readability style: the page's blocks are scored by their
// text (length, commas), their links (link density) and their class and id hints, the page's
// own article and main marks count for them, and the best block with its fitting siblings is
// the article. The page's metadata (Open Graph, schema.org, citation and Dublin Core tags,
// the title) gives its title, site, author line and date. The article is then cleaned to a
// small allowed set of tags and attributes, with links resolved against the page address,
// and turned into text segments with headings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/store/extracted.hpp"
#include "quilo/html/html.hpp"

namespace quilo::ingest::web {

struct PageMeta {
  std::optional<std::string> title;
  std::optional<std::string> site_name;
  std::optional<std::string> byline;
  std::optional<std::string> published;
};

// An image the article shows: its element in `Article::doc` and its address, resolved.
struct ArticleImage {
  std::int32_t node = -1;
  std::string url;
};

struct Article {
  PageMeta meta;
  html::Document doc;                // the cleaned article lives under `root`
  std::int32_t root = -1;            // an <article> element
  std::vector<ArticleImage> images;  // in document order
};

// The article of a page, or none when the page holds no readable text. `page_url` resolves
// relative links; links that are not http, https or mailto (and not a place in the page) are
// dropped, keeping their text.
[[nodiscard]] std::optional<Article> extract_article(std::string_view html, std::string_view page_url,
                                                     const html::Limits& limits = {});

// Headings of the cleaned article get ids (kept or made) so that text segments can point
// into the saved page; the text of each heading's part becomes one section segment.
std::vector<core::Segment> article_segments(const Article& article);

// The whole text of the segments, headings included, for comparisons.
std::string segments_text(const std::vector<core::Segment>& segments);

// The saved form: a whole UTF-8 HTML document whose body holds the cleaned article.
std::string article_document(const Article& article);

}  // namespace quilo::ingest::web
