#include "services/page_pictures.hpp"

#include <cstring>
#include <thread>

#include "quilo/base/text.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

std::optional<PictureRequest> parse_picture_request(std::string_view path,
                                                    std::optional<std::string_view> query) {
  if (path.empty()) path = "/";
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    auto slash = path.find('/');
    auto n = text::parse_plain_u64(path.substr(0, slash));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (numbers.size() > 7) return std::nullopt;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (numbers.size() != 3 && numbers.size() != 7) return std::nullopt;
  if (numbers[1] == 0 || numbers[2] == 0) return std::nullopt;
  // The page number counts from 1 and, past the 32-bit range, names no page there is.
  if (numbers[1] > 0xFFFFFFFFull) return std::nullopt;
  PictureRequest r;
  r.document = static_cast<std::uint32_t>(numbers[0]);
  r.key.page_index = static_cast<std::uint32_t>(numbers[1] - 1);
  r.key.tag = numbers[2];
  if (numbers.size() == 7) {
    PictureTile t{static_cast<std::uint32_t>(numbers[3]), static_cast<std::uint32_t>(numbers[4]),
                  static_cast<std::uint32_t>(numbers[5]), static_cast<std::uint32_t>(numbers[6])};
    if (t.w == 0 || t.h == 0) return std::nullopt;
    r.key.tile = t;
  }
  if (query) {
    std::string_view q = *query;
    while (true) {
      auto amp = q.find('&');
      if (q.substr(0, amp) == "quick") r.key.quick = true;
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return r;
}

shell::SchemeResponse page_picture_response(std::uint16_t status, std::string body, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t milliseconds) {
  shell::SchemeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Expose-Headers", "x-w, x-h, x-ms"},
               {"Cache-Control", "no-store"},
               {"x-w", std::to_string(width)},
               {"x-h", std::to_string(height)},
               {"x-ms", std::to_string(milliseconds)}};
  return r;
}

shell::SchemeResponse serve_page_picture(const shell::SchemeRequest& request, bool from_main,
                                         const FindRasterDocument& find, std::chrono::milliseconds limit) {
  auto error = [](std::uint16_t status, std::string body = {}) {
    return page_picture_response(status, std::move(body), 0, 0, 0);
  };
  const std::string poisoned = "poisoned lock: another task failed inside";
  if (!from_main) return error(403);
  auto parsed = parse_picture_request(request.path, request.query);
  if (!parsed) return error(400);
  auto document = find ? find(parsed->document) : nullptr;
  if (!document) return error(500, "no such document");
  auto start = std::chrono::steady_clock::now();
  if (!document->ensure_wanted(parsed->key)) return error(500, poisoned);
  while (true) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
    auto wait = std::clamp(left, std::chrono::milliseconds(0), kPictureLook);
    auto look = document->take_or_wait(parsed->key, wait);
    if (auto* picture = std::get_if<RasterPicture>(&look)) {
      if (auto* failed = std::get_if<std::string>(picture)) return error(500, *failed);
      auto& drawn = std::get<DrawnPicture>(*picture);
      std::string body(drawn.pixels.size() * 4, '\0');
      if (!body.empty()) std::memcpy(body.data(), drawn.pixels.data(), body.size());
      return page_picture_response(200, std::move(body), drawn.width, drawn.height, drawn.milliseconds);
    }
    if (std::holds_alternative<RasterPictures::Poisoned>(look)) return error(500, poisoned);
    if (std::holds_alternative<RasterPictures::Gone>(look)) return error(410);
    if (std::chrono::steady_clock::now() - start > limit) return error(500, "timed out");
  }
}

shell::SchemeHandler page_picture_handler(FindRasterDocument find) {
  return [find = std::move(find)](shell::SchemeRequest request, shell::SchemeResponder respond) {
    bool from_main = request.webview == shell::kMainWindow;
    std::thread([find, request = std::move(request), respond = std::move(respond), from_main] {
      respond(serve_page_picture(request, from_main, find));
    }).detach();
  };
}

}  // namespace quilo::desktop
