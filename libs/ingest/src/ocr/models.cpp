#include "quilo/ingest/ocr/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine_impl.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {
constexpr std::string_view kLogTarget = "quilo_ingest::ocr";
namespace fs = std::filesystem;
}  // namespace

// PaddleOCR's PP-OCRv4 text detection and line recognition models (Apache-2.0) as exported to
// ONNX; the recogniser reads the character list built into the engine.
const std::array<OcrModelFile, 2> kOcrModelFiles = {{
    {"text-detection.onnx", "/text-detection.onnx",
     "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"},
    {"text-recognition.onnx", "/text-recognition.onnx",
     "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"},
}};

struct OcrEngineCache::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  // Empty, or the engine and the folder it was loaded for.
  std::shared_ptr<OcrEngine> engine;
  fs::path folder;
};

OcrEngineCache::OcrEngineCache(OcrCacheOptions options)
    : state_(std::make_shared<State>()), options_(std::move(options)) {}

OcrEngineCache::~OcrEngineCache() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool OcrEngineCache::holds_engine() const {
  std::lock_guard lock(state_->mutex);
  return state_->engine != nullptr;
}

void OcrEngineCache::watch() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    state_->wake.wait_for(lock, options_.check_every, [&] { return state_->stop; });
    if (state_->stop || !state_->engine) return;
    // A reading holds the engine: not idle, however long ago it was handed out.
    if (state_->engine.use_count() > 1) continue;
    const auto now = options_.clock();
    const auto last = state_->engine->last_use();
    // A last use later than now (another clock's reading) counts as not idle.
    if (now < last || std::chrono::duration_cast<std::chrono::seconds>(now - last) < options_.idle_limit)
      continue;
    state_->engine.reset();
    state_->folder.clear();
    QLOG_INFO("OCR engine unloaded after {} s idle", options_.idle_limit.count());
    return;
  }
}

core::Result<std::shared_ptr<OcrEngine>> OcrEngineCache::load(const fs::path& folder,
                                                              const std::optional<OcrModelSource>& source,
                                                              const OcrProgress& progress,
                                                              const net::CancelCheck& cancelled) {
  std::lock_guard lock(state_->mutex);
  if (state_->engine && state_->folder == folder) {
    state_->engine->touch();
    return state_->engine;
  }
  const auto report = [&](float x) {
    if (progress) progress(x);
  };
  const fs::path place = folder / kOcrEngineFolder;
  for (std::size_t i = 0; i < options_.files.size(); ++i) {
    const OcrModelFile& file = options_.files[i];
    const fs::path path = place / file.name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      if (!source || !source->downloader || source->host.empty()) {
        return std::unexpected(
            core::CoreError::not_found(fmt::format("OCR model {} (no download available)", file.name)));
      }
      std::string host = source->host;
      while (!host.empty() && host.back() == '/') host.pop_back();
      const float row = static_cast<float>(i);
      auto fetched = net::fetch_pinned_file(
          *source->downloader, {host + std::string(file.host_path), path, file.sha256},
          [&](std::uint64_t done, std::optional<std::uint64_t> total) {
            if (total) {
              report(
                  (row + static_cast<float>(done) / static_cast<float>(std::max<std::uint64_t>(*total, 1))) /
                  2);
            } else {
              report((row + 0.5f) / 2);
            }
          },
          cancelled, [](const fs::path& part) { return try_load_ocr_model(part); });
      if (!fetched) {
        const net::FetchError& e = fetched.error();
        switch (e.kind) {
          case net::FetchError::Kind::Io: return std::unexpected(core::CoreError::from_io(e.io));
          case net::FetchError::Kind::Download:
            if (e.download.io) return std::unexpected(core::CoreError::from_io(e.download.io));
            return std::unexpected(
                core::CoreError::invalid(fmt::format("OCR model download failed: {}", e.download.text)));
          case net::FetchError::Kind::Digest:
            return std::unexpected(
                core::CoreError::invalid(fmt::format("OCR model {} failed its checksum", file.name)));
          case net::FetchError::Kind::Check:
            return std::unexpected(
                core::CoreError::invalid(fmt::format("OCR model {} doesn't load: {}", file.name, e.check)));
        }
      }
    }
    report(static_cast<float>(i + 1) * 0.5f);
  }
  auto engine =
      start_ocr_engine(place / options_.files[0].name, place / options_.files[1].name, options_.settings);
  if (!engine) return std::unexpected(std::move(engine).error());
  (*engine)->set_clock(options_.clock);
  (*engine)->touch();
  const bool was_empty = state_->engine == nullptr;
  state_->engine = *engine;
  state_->folder = folder;
  if (was_empty) {
    // An earlier idle thread has ended, or is ending: it emptied the cache and needs the lock
    // no more.
    if (watcher_.joinable()) watcher_.join();
    watcher_ = std::thread([this] { watch(); });
  }
  return *engine;
}

OcrEngineCache& ocr_engine_cache() {
  static OcrEngineCache cache;
  return cache;
}

core::Result<std::shared_ptr<OcrEngine>> load_ocr_engine(const fs::path& folder,
                                                         const std::optional<OcrModelSource>& source,
                                                         const OcrProgress& progress,
                                                         const net::CancelCheck& cancelled) {
  return ocr_engine_cache().load(folder, source, progress, cancelled);
}

}  // namespace quilo::ingest
