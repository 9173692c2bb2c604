#pragma once
// The raster instance of one open document: render workers run page jobs under a time limit,
// a collector thread watches them and delivers results, most wanted first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "tarvel/render/page_job.hpp"

namespace tarvel::render {

struct WantedEntry {
  std::uint64_t page = 1;  // one-based
  std::uint64_t tag = 0;   // the job's variant; scale = tag × 2^-16
  bool tiled = false;
  std::uint32_t tile_x = 0, tile_y = 0, tile_width = 0, tile_height = 0;
  bool visible = false;
  bool quick = false;
};

struct RasterOptions {
  std::size_t workers = 2;
  std::uint64_t budget = 8;  // wanted entries taken when none is visible
  std::uint64_t delivery_budget = 100663296;
  std::chrono::nanoseconds time_limit = std::chrono::seconds(20);
  RenderConfig config;
};

// Key of the delivered map: (page index, variant, tile, quick).
using DeliveredKey = std::tuple<std::uint64_t, std::uint64_t, std::optional<Tile>, bool>;

struct RasterStats {
  std::uint64_t parses = 0, jobs_started = 0, inline_jobs = 0, reparses = 0, spawned = 0, retired = 0;
};

class RasterInstance {
 public:
  // Parses nothing up front: workers parse the document on first use. When no worker thread
  // can be started, the collector runs the jobs itself.
  static std::shared_ptr<RasterInstance> open(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                              RasterOptions options);
  ~RasterInstance();

  // The viewer's current wishes: render entries and the pages whose text is wanted (zero-based).
  void want(std::vector<WantedEntry> entries, std::vector<PageJob> text_jobs = {});
  // Takes a delivered result out of the map.
  [[nodiscard]] std::optional<PageResult> take(const DeliveredKey& key);
  // Waits until the delivery counter differs from seen or the timeout passes; returns it.
  std::uint32_t wait_delivery(std::uint32_t seen, std::chrono::milliseconds timeout);
  std::uint32_t delivery_count() const;
  // Closes the queue, ends the workers and the collector and waits for them.
  void close();
  RasterStats stats() const;

  struct State;

 private:
  explicit RasterInstance(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

DeliveredKey delivered_key(const PageJob& job);

}  // namespace tarvel::render
