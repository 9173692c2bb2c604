#pragma once
// The page picture protocol: the PDF viewer fetches each drawn page picture as raw pixels
// over the scheme `pgraster`. The handler reads the picture from the request's path, makes
// sure the open raster document wants it, waits (at most 20 s) until the document's
// workers drew it, and hands the pixels over once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilo/shell/backend.hpp"

namespace quilo::desktop {

inline constexpr std::string_view kPageScheme = "pgraster";

struct PictureTile {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const PictureTile&, const PictureTile&) = default;
};

// One picture of an open raster document, as its wanted list and picture map know it.
struct PictureKey {
  std::uint32_t page_index = 0;  // the page number minus 1
  std::uint64_t tag = 0;         // the scale key
  std::optional<PictureTile> tile;
  bool quick = false;
  friend bool operator==(const PictureKey&, const PictureKey&) = default;
};

struct DrawnPicture {
  std::vector<std::uint32_t> pixels;  // one word per pixel, rows from the top
  std::uint32_t width = 0, height = 0;
  std::uint32_t milliseconds = 0;  // the drawing's time
};
// A drawn picture or the document's error text.
using RasterPicture = std::variant<DrawnPicture, std::string>;

// What the protocol needs of an open raster document; every call takes the document's lock
// and fails (false, none) only when that lock is poisoned.
class RasterPictures {
 public:
  virtual ~RasterPictures() = default;
  // Adds a want for the picture (not visible) and plans the work, unless one is there.
  [[nodiscard]] virtual bool ensure_wanted(const PictureKey& key) = 0;
  struct Gone {};      // no want for it is left
  struct Waiting {};   // still wanted, not drawn yet
  struct Poisoned {};  // the lock was poisoned
  // Takes the drawn picture out (lowering the held bytes, dropping its wants and planning
  // the work again); else tells whether it is still wanted, sleeping on the document's
  // change signal for at most `wait` first when it is.
  using Look = std::variant<RasterPicture, Gone, Waiting, Poisoned>;
  [[nodiscard]] virtual Look take_or_wait(const PictureKey& key, std::chrono::milliseconds wait) = 0;
};

// The open raster document of an id, or none.
using FindRasterDocument = std::function<std::shared_ptr<RasterPictures>(std::uint32_t id)>;

// Registered by the raster documents' owner; without it every document is unknown.
struct RasterDocumentRegistry {
  FindRasterDocument find;
};

inline constexpr std::chrono::milliseconds kPictureWait{20000};
inline constexpr std::chrono::milliseconds kPictureLook{500};

// A picture request's path: /{id}/{page}/{tag} or /{id}/{page}/{tag}/{x}/{y}/{w}/{h}.
struct PictureRequest {
  std::uint32_t document = 0;
  PictureKey key;
};
[[nodiscard]] std::optional<PictureRequest> parse_picture_request(std::string_view path,
                                                                  std::optional<std::string_view> query);

// Every answer carries the same headers; x-w, x-h and x-ms are 0 on every answer but 200.
shell::SchemeResponse page_picture_response(std::uint16_t status, std::string body, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t milliseconds);

// Answers one request: 403 from another web view than "main", 400 for a bad path, 500 for
// an unknown document, a poisoned lock, a failed drawing or 20 s without a picture, 410 once
// the picture is no longer wanted, else 200 with the pixels.
shell::SchemeResponse serve_page_picture(const shell::SchemeRequest& request, bool from_main,
                                         const FindRasterDocument& find,
                                         std::chrono::milliseconds limit = kPictureWait);

// The scheme's handler: each request is served on a thread of its own.
shell::SchemeHandler page_picture_handler(FindRasterDocument find);

}  // namespace quilo::desktop
