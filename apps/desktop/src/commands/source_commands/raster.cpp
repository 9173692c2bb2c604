// The raster document registry, the sizing of a document's render workers, and the
// commands that open, steer and close raster documents.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/source_commands/raster.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/platform/file.hpp"
#include "tarvel/inspect/report.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

namespace {

template <class T>
T read_number(const Json& value, std::string_view what) {
  auto n = ipc::decode<T>(value);
  if (!n) throw std::invalid_argument(fmt::format("{}: {}", what, n.error()));
  return *n;
}

bool read_flag(const Json& value, std::string_view what) {
  if (value.is_null()) return false;
  if (!value.is_boolean()) throw std::invalid_argument(fmt::format("{}: expected a boolean", what));
  return value.get<bool>();
}

[[nodiscard]] std::optional<tarvel::render::Tile> read_tile(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() != 4)
    throw std::invalid_argument("tile: expected null or an array of four numbers");
  return tarvel::render::Tile{
      read_number<std::uint32_t>(value[0], "tile"), read_number<std::uint32_t>(value[1], "tile"),
      read_number<std::uint32_t>(value[2], "tile"), read_number<std::uint32_t>(value[3], "tile")};
}

struct Registry {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<RasterDocument>> documents;
};
Registry& registry() {
  static Registry r;
  return r;
}
std::atomic<std::uint32_t> g_next_id{1};

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : text::decode_utf8(path.native())) text::append_utf8(out, cp);
  return out;
}

}  // namespace

void from_json(const Json& json, Want& want) {
  if (json.is_array()) {
    if (json.size() < 2 || json.size() > 5) throw std::invalid_argument("a want holds two to five values");
    want.page = read_number<std::uint64_t>(json[0], "page");
    want.tag = read_number<std::uint64_t>(json[1], "tag");
    want.tile = json.size() > 2 ? read_tile(json[2]) : std::nullopt;
    want.visible = json.size() > 3 && read_flag(json[3], "visible");
    want.quick = json.size() > 4 && read_flag(json[4], "quick");
    return;
  }
  if (!json.is_object()) throw std::invalid_argument("a want is an object or an array");
  if (!json.contains("page")) throw std::invalid_argument("missing field `page`");
  if (!json.contains("tag")) throw std::invalid_argument("missing field `tag`");
  want.page = read_number<std::uint64_t>(json["page"], "page");
  want.tag = read_number<std::uint64_t>(json["tag"], "tag");
  want.tile = json.contains("tile") ? read_tile(json["tile"]) : std::nullopt;
  want.visible = json.contains("visible") && read_flag(json["visible"], "visible");
  want.quick = json.contains("quick") && read_flag(json["quick"], "quick");
}

RasterDocument::~RasterDocument() {
  if (pictures) pictures->close();
}

RasterSizing size_raster_pool(std::optional<std::string_view> machine, unsigned processors) {
  if (machine) {
    auto x = machine->find('x');
    if (x != std::string_view::npos) {
      auto memory = text::parse_plain_u64(machine->substr(0, x));
      auto cpus = text::parse_plain_u64(machine->substr(x + 1));
      if (memory && cpus) {
        std::uint64_t cap = *memory < 13 ? 3 : *memory < 17 ? 4 : *memory <= 32 ? 6 : 7;
        std::uint64_t spare = *cpus == 0 ? 0 : *cpus - 1;
        return {static_cast<std::size_t>(std::max<std::uint64_t>(std::min(spare, cap), 2)),
                *memory < 17 ? kSmallPictureBudget : kLargePictureBudget};
      }
    }
  }
  std::size_t workers = processors == 0 || processors >= 4 ? 3 : 2;
  return {workers, kSmallPictureBudget};
}

std::uint32_t next_raster_id() { return g_next_id.fetch_add(1); }

void register_raster_document(std::shared_ptr<RasterDocument> document) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.documents[document->id] = std::move(document);
}

std::shared_ptr<RasterDocument> find_raster_document(std::uint32_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.documents.find(id);
  return it == r.documents.end() ? nullptr : it->second;
}

tarvel::render::DeliveredKey picture_key(const Want& want) {
  return {want.page - 1, want.tag, want.tile, want.quick};
}

namespace {

// Hands the list to the workers and drops the drawn pictures it no longer wants; the
// document's wanted lock is held.
void replan(RasterDocument& document) {
  std::vector<tarvel::render::WantedEntry> entries;
  std::set<tarvel::render::DeliveredKey> keys;
  entries.reserve(document.wanted.size());
  for (const auto& want : document.wanted) {
    keys.insert(picture_key(want));
    tarvel::render::WantedEntry entry;
    entry.page = want.page;
    entry.tag = want.tag;
    if (want.tile) {
      entry.tiled = true;
      entry.tile_x = want.tile->x;
      entry.tile_y = want.tile->y;
      entry.tile_width = want.tile->width;
      entry.tile_height = want.tile->height;
    }
    entry.visible = want.visible;
    entry.quick = want.quick;
    entries.push_back(entry);
  }
  document.pictures->want(std::move(entries));
  // A picture that finishes later for a key nobody wants is dropped on delivery.
  for (const auto& key : document.wanted_keys)
    if (!keys.contains(key)) (void)document.pictures->take(key);
  document.wanted_keys = std::move(keys);
}

}  // namespace

void want_pictures(RasterDocument& document, const std::vector<Want>& wanted) {
  std::lock_guard lock(document.wanted_mutex);
  document.wanted = wanted;
  replan(document);
}

void ensure_wanted(RasterDocument& document, const Want& want) {
  std::lock_guard lock(document.wanted_mutex);
  if (document.wanted_keys.contains(picture_key(want))) return;
  Want added = want;
  added.visible = false;
  document.wanted.push_back(added);
  replan(document);
}

PictureLook take_or_wait(RasterDocument& document, const tarvel::render::DeliveredKey& key,
                         std::chrono::milliseconds wait) {
  std::uint32_t seen = document.pictures->delivery_count();
  {
    std::lock_guard lock(document.wanted_mutex);
    if (auto picture = document.pictures->take(key)) {
      std::erase_if(document.wanted, [&](const Want& w) { return picture_key(w) == key; });
      replan(document);
      return std::move(*picture);
    }
    if (!document.wanted_keys.contains(key)) return PictureGone{};
  }
  (void)document.pictures->wait_delivery(seen, wait);
  return PictureWaiting{};
}

void close_raster_document(std::uint32_t id) {
  std::shared_ptr<RasterDocument> removed;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.documents.find(id);
    if (it == r.documents.end()) return;
    removed = std::move(it->second);
    r.documents.erase(it);
  }
  // Outside the registry's lock: the document has a lock of its own.
  want_pictures(*removed, {});
}

core::Result<RasterOpened> open_raster_document(const core::Db& db, std::string_view source_id) {
  auto path = QUILO_TRY(core::source_file_path(db, source_id));
  if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", source_id)));
  // A PDF of up to 4 GiB is held whole: the workers share the one copy.
  auto bytes = platform::read_regular_file(*path, std::uint64_t{1} << 32);
  if (!bytes) return std::unexpected(core::CoreError::invalid(bytes.error().message()));
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  auto report = tarvel::inspect_document(shared);
  if (!report) {
    using Kind = tarvel::InspectError::Kind;
    switch (report.error().kind()) {
      case Kind::Unreadable:
        return std::unexpected(core::CoreError::invalid(
            fmt::format("the file is not a readable PDF: {}", report.error().message())));
      case Kind::NeedsPassword:
        return std::unexpected(core::CoreError::invalid("the document is protected by a password"));
      case Kind::WrongPassword: return std::unexpected(core::CoreError::invalid("the password is incorrect"));
      case Kind::Other: return std::unexpected(core::CoreError::invalid(report.error().message()));
    }
  }
  const char* machine = std::getenv("TARVEL_RASTER_MACHINE");
  auto sizing = size_raster_pool(machine ? std::optional<std::string_view>(machine) : std::nullopt,
                                 std::thread::hardware_concurrency());
  tarvel::render::RasterOptions options;
  options.workers = sizing.workers;
  options.budget = sizing.workers;
  options.delivery_budget = sizing.picture_budget;
  options.time_limit = std::chrono::seconds(20);
  auto document = std::make_shared<RasterDocument>();
  document->path = path_text(*path);
  document->workers = sizing.workers;
  document->picture_budget = sizing.picture_budget;
  document->pictures = tarvel::render::RasterInstance::open(shared, options);
  document->id = next_raster_id();

  RasterOpened opened;
  opened.id = document->id;
  opened.threads = static_cast<std::uint32_t>(sizing.workers);
  for (const auto& page : report->pages) {
    auto finite = [](float v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
    opened.pages.push_back({finite(page.size[0]), finite(page.size[1])});
  }
  register_raster_document(std::move(document));
  return opened;
}

Reply<RasterOpened> pdf_raster_open(AppPtr app, StatePtr state, std::string source_id) {
  auto work = [source_id = std::move(source_id)](core::Db& db) {
    return open_raster_document(db, source_id);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

void pdf_raster_want(std::uint32_t id, std::vector<Want> wanted) {
  std::erase_if(wanted, [](const Want& w) { return w.page == 0 || w.tag == 0; });
  if (auto document = find_raster_document(id)) want_pictures(*document, wanted);
}

void pdf_raster_close(std::uint32_t id) { close_raster_document(id); }

namespace {

Want want_of(const PictureKey& key) {
  Want want;
  want.page = std::uint64_t{key.page_index} + 1;
  want.tag = key.tag;
  if (key.tile) want.tile = tarvel::render::Tile{key.tile->x, key.tile->y, key.tile->w, key.tile->h};
  want.quick = key.quick;
  return want;
}

// A raster document seen through the page picture route. The document's lock is a plain
// mutex, which a failed holder cannot leave poisoned.
class RouteDocument final : public RasterPictures {
 public:
  explicit RouteDocument(std::shared_ptr<RasterDocument> document) : document_(std::move(document)) {}

  bool ensure_wanted(const PictureKey& key) override {
    source_commands::ensure_wanted(*document_, want_of(key));
    return true;
  }

  Look take_or_wait(const PictureKey& key, std::chrono::milliseconds wait) override {
    auto look = source_commands::take_or_wait(*document_, picture_key(want_of(key)), wait);
    if (std::holds_alternative<PictureGone>(look)) return Gone{};
    if (std::holds_alternative<PictureWaiting>(look)) return Waiting{};
    auto& drawn = std::get<tarvel::render::PageResult>(look);
    if (drawn.error) return RasterPicture{std::move(*drawn.error)};
    return RasterPicture{DrawnPicture{std::move(drawn.pixels), drawn.width, drawn.height, drawn.elapsed_ms}};
  }

 private:
  std::shared_ptr<RasterDocument> document_;
};

}  // namespace

RasterDocumentRegistry raster_document_registry() {
  return {[](std::uint32_t id) -> std::shared_ptr<RasterPictures> {
    auto document = find_raster_document(id);
    return document ? std::make_shared<RouteDocument>(std::move(document)) : nullptr;
  }};
}

}  // namespace quilo::desktop::cmd::source_commands
