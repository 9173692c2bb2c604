#pragma once
// Raster documents: a source's PDF held in memory with its own render workers, registered
// by a number for as long as the viewer shows it. The viewer says which page pictures it
// wants; the page picture route takes the drawn pictures out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/ipc/typescript.hpp"
#include "services/page_pictures.hpp"
#include "tarvel/render/raster.hpp"

namespace quilo::desktop::cmd::source_commands {

// One page picture the viewer wants; `tag` is the scale × 65,536.
struct Want {
  std::uint64_t page = 0;  // from 1
  std::uint64_t tag = 0;
  std::optional<tarvel::render::Tile> tile;
  bool visible = false;
  bool quick = false;
  friend bool operator==(const Want&, const Want&) = default;
};
// Reads the object form ({"page","tag","tile","visible","quick"}) or the array form of two to
// five elements in that order; anything else throws the reason.
void from_json(const Json& json, Want& want);

struct RasterDocument {
  std::uint32_t id = 0;
  std::string path;
  std::size_t workers = 0;
  std::uint64_t picture_budget = 0;
  std::shared_ptr<tarvel::render::RasterInstance> pictures;
  // The wanted list as last given (and grown by picture requests), with its keys: a drawn
  // picture whose key leaves the list is dropped.
  std::mutex wanted_mutex;
  std::vector<Want> wanted;
  std::set<tarvel::render::DeliveredKey> wanted_keys;

  RasterDocument() = default;
  RasterDocument(const RasterDocument&) = delete;
  RasterDocument& operator=(const RasterDocument&) = delete;
  // The workers end with the last holder.
  ~RasterDocument();
};

struct RasterSizing {
  std::size_t workers = 2;
  std::uint64_t picture_budget = 0;
};
inline constexpr std::uint64_t kSmallPictureBudget = 96ull * 1024 * 1024;
inline constexpr std::uint64_t kLargePictureBudget = 192ull * 1024 * 1024;
// From a machine description "{memory GiB}x{logical processors}" when one is given and reads
// as such, else from the processor count (0 when unknown).
RasterSizing size_raster_pool(std::optional<std::string_view> machine, unsigned processors);

// The next id of the run: 1, 2, 3… never reused.
std::uint32_t next_raster_id();
void register_raster_document(std::shared_ptr<RasterDocument> document);
std::shared_ptr<RasterDocument> find_raster_document(std::uint32_t id);
// Replaces the wanted list: pictures nobody wants any more are dropped and the workers
// re-planned. Wants with page or tag 0 must be dropped before.
void want_pictures(RasterDocument& document, const std::vector<Want>& wanted);
// The picture's key of a want.
tarvel::render::DeliveredKey picture_key(const Want& want);

// For the page picture route: wants the picture (not visible) unless it is wanted already.
void ensure_wanted(RasterDocument& document, const Want& want);
// Takes the drawn picture out (its wants leave the list), or says it is no longer wanted, or
// waits at most `wait` for the next finished picture and says it is still waiting.
struct PictureGone {};
struct PictureWaiting {};
using PictureLook = std::variant<tarvel::render::PageResult, PictureGone, PictureWaiting>;
[[nodiscard]] PictureLook take_or_wait(RasterDocument& document, const tarvel::render::DeliveredKey& key,
                                       std::chrono::milliseconds wait);

// Removes the document from the registry and lets its pictures go; an unknown id does nothing.
void close_raster_document(std::uint32_t id);

// The open raster documents as the page picture route reads them.
[[nodiscard]] RasterDocumentRegistry raster_document_registry();

}  // namespace quilo::desktop::cmd::source_commands

template <>
struct quilo::ipc::TsType<quilo::desktop::cmd::source_commands::Want> {
  static std::string name(TsBindings&) {
    return "({ page: number; tag: number; tile?: [number, number, number, number] | null; visible?: boolean; "
           "quick?: boolean } | [number, number, ([number, number, number, number] | null)?, boolean?, boolean?])";
  }
};
