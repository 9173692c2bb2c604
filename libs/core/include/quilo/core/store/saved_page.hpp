#pragma once
// A web source's saved page as the reader view shows it: the article's HTML with its saved
// images inlined as data addresses, and the page's details.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

struct SavedPage {
  std::string html;  // the body's inner HTML
  std::optional<std::string> title;
  std::optional<std::string> site_name;
  std::optional<std::string> byline;
  std::optional<std::string> published;
  std::optional<std::string> url;
};

// The media type of a saved image by its extension ("png", "jpg", "gif", "webp", "svg",
// "avif"; exact, so "jpeg" and "PNG" have none).
[[nodiscard]] std::optional<std::string_view> saved_image_type(std::string_view extension) noexcept;

// Reads "page.html" and "page.json" beside the source's stored file. NotFound "source {id}"
// without the row, "file for source {id}" without a stored file, "saved page for source {id}"
// when "page.html" is missing or not UTF-8. Details that do not read are null; the title
// falls back to the source's. Only images named "assets/{digits}.{known extension}" are
// inlined, and only from the page's own "assets" folder.
[[nodiscard]] Result<SavedPage> read_saved_page(const Db& db, std::string_view id);

}  // namespace quilo::core
