// The saved form of a web page and the images it shows.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ingest/web/fetch_step.hpp"
#include "quilo/ingest/web/links.hpp"

namespace quilo::ingest::web {

namespace fs = std::filesystem;

namespace {

// The image type the bytes are, as a file extension the page reader knows; none otherwise.
[[nodiscard]] std::optional<std::string_view> image_extension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" &&
      (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis"))
    return "avif";
  std::string_view head = bytes.substr(0, 1024);
  auto svg = head.find("<svg");
  if (svg != std::string_view::npos && text::is_valid_utf8(head.substr(0, svg))) return "svg";
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> data_url_bytes(std::string_view url, std::uint64_t limit) {
  // data:[type][;base64],payload
  auto comma = url.find(',');
  if (!url.starts_with("data:") || comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = url.substr(5, comma - 5);
  std::string_view payload = url.substr(comma + 1);
  if (payload.size() > limit * 4 / 3 + 4) return std::nullopt;
  if (meta.ends_with(";base64")) {
    auto bytes = base::base64_decode(payload);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  return base::percent_decode(payload);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> fetch_article_assets(Article& article,
                                                                      const FetchClient& client,
                                                                      const AssetLimits& limits,
                                                                      const StopCheck& stop) {
  std::vector<std::pair<std::string, std::string>> files;
  std::uint64_t total = 0;
  std::map<std::string, std::string> done;  // address -> file name, for repeated images
  for (const ArticleImage& image : article.images) {
    html::Node& node = article.doc[image.node];
    std::optional<std::string> name;
    if (auto it = done.find(image.url); it != done.end()) {
      name = it->second;
    } else if (files.size() < limits.max_images && total < limits.max_total_bytes && !(stop && stop())) {
      std::uint64_t room = std::min(limits.max_image_bytes, limits.max_total_bytes - total);
      std::optional<std::string> bytes;
      if (image.url.starts_with("data:")) {
        bytes = data_url_bytes(image.url, room);
      } else {
        FetchRequest request;
        request.url = image.url;
        request.accept = "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5";
        request.body_limit = [room](std::optional<std::string_view>) { return room; };
        request.stop = stop;
        auto reply = client.get(request);
        if (reply && reply->status >= 200 && reply->status <= 299 && !reply->cut)
          bytes = std::move(reply->body);
      }
      if (bytes && bytes->size() <= room) {
        if (auto ext = image_extension(*bytes)) {
          name = fmt::format("{}.{}", files.size() + 1, *ext);
          total += bytes->size();
          files.emplace_back(*name, std::move(*bytes));
          done[image.url] = *name;
        }
      }
    }
    if (name) {
      node.set_attr("src", "assets/" + *name);
    } else {
      article.doc.detach(image.node);  // no remote address stays in a saved page
    }
  }
  article.doc.compact(article.root);
  return files;
}

core::Result<void> write_saved_page(const fs::path& folder, const SavedPage& page,
                                    const std::vector<std::pair<std::string, std::string>>& assets) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  const fs::path html_part = folder / "page.html.part";
  const fs::path json_part = folder / "page.json.part";
  const fs::path assets_part = folder / "assets.part";
  auto clean_up = [&] {
    std::error_code ignored;
    fs::remove(html_part, ignored);
    fs::remove(json_part, ignored);
    fs::remove_all(assets_part, ignored);
  };
  auto fail = [&](std::error_code error) -> core::Result<void> {
    clean_up();
    return std::unexpected(core::CoreError::from_io(error));
  };
  auto write = [](const fs::path& path, std::string_view bytes) -> std::error_code {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return std::make_error_code(std::errc::io_error);
    return {};
  };
  clean_up();
  fs::create_directory(assets_part, ec);
  if (ec) return fail(ec);
  for (const auto& [name, bytes] : assets)
    if (auto e = write(assets_part / name, bytes)) return fail(e);
  Json meta = Json::object();
  meta["html"] = "";
  meta["title"] = page.title;
  meta["site_name"] = page.site_name;
  meta["byline"] = page.byline;
  meta["published"] = page.published;
  meta["url"] = page.url;
  if (auto e = write(json_part, meta.dump())) return fail(e);
  if (auto e = write(html_part, page.html)) return fail(e);
  // Into place: the images first, then the metadata, then the page that names them.
  fs::remove_all(folder / "assets", ec);
  if (ec) return fail(ec);
  fs::rename(assets_part, folder / "assets", ec);
  if (ec) return fail(ec);
  fs::rename(json_part, folder / "page.json", ec);
  if (ec) return fail(ec);
  fs::rename(html_part, folder / "page.html", ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace quilo::ingest::web
