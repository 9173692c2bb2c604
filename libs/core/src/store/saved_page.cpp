// The reader view of a saved web page.

#include "quilo/core/store/saved_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/html/html.hpp"

namespace quilo::core {

namespace {

[[nodiscard]] std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The saved details; anything that does not read leaves them all null.
SavedPage read_details(const std::filesystem::path& folder) {
  SavedPage page;
  auto text = base::read_file(folder / "page.json");
  if (!text) return page;
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return page;
  page.title = text_member(json, "title");
  page.site_name = text_member(json, "site_name");
  page.byline = text_member(json, "byline");
  page.published = text_member(json, "published");
  page.url = text_member(json, "url");
  return page;
}

// "assets/{digits}.{ext}" with a known image extension: the file name and its media type.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>> saved_image(std::string_view src) {
  constexpr std::string_view kPrefix = "assets/";
  if (!src.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = src.substr(kPrefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view stem = rest.substr(0, dot);
  if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto type = saved_image_type(rest.substr(dot + 1));
  if (!type) return std::nullopt;
  return std::pair<std::string, std::string_view>{std::string(rest), *type};
}

}  // namespace

std::optional<std::string_view> saved_image_type(std::string_view extension) noexcept {
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "avif") return "image/avif";
  return std::nullopt;
}

Result<SavedPage> read_saved_page(const Db& db, std::string_view id) {
  auto file = QUILO_TRY(source_file_path(db, id));
  if (!file) return std::unexpected(CoreError::not_found(fmt::format("file for source {}", id)));
  auto no_page = [&] {
    return std::unexpected(CoreError::not_found(fmt::format("saved page for source {}", id)));
  };
  std::filesystem::path folder = file->parent_path();
  if (folder.empty()) return no_page();
  auto text = base::read_file(folder / "page.html");
  if (!text || !text::is_valid_utf8(*text)) return no_page();

  SavedPage page = read_details(folder);
  html::Document doc = html::parse(*text);
  for (std::int32_t img : doc.find_all("img")) {
    auto src = doc[img].attr("src");
    if (!src) continue;
    auto image = saved_image(*src);
    if (!image) continue;
    // The name is digits and a fixed extension, so it stays inside the assets folder.
    auto bytes = base::read_file(folder / "assets" / image->first);
    if (!bytes) continue;
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    doc[img].set_attr("src", fmt::format("data:{};base64,{}", image->second, base::base64_encode(raw)));
  }
  std::int32_t body = doc.find_first("body");
  page.html = body < 0 ? std::string() : html::inner_html(doc, body);
  if (!page.title) {
    auto source = QUILO_TRY(find_source_by(db, "s.id", id));
    if (!source) return std::unexpected(CoreError::not_found(fmt::format("source {}", id)));
    page.title = source->title;
  }
  return page;
}

}  // namespace quilo::core
