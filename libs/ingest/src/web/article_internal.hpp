#pragma once
// Pieces of the article extraction shared between its files.

#include <string_view>

#include "quilo/ingest/web/article.hpp"

namespace quilo::ingest::web::detail {

PageMeta read_page_meta(const HtmlDocument& doc, std::string_view page_url);

}  // namespace quilo::ingest::web::detail
