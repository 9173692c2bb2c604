#pragma once
// The OCR engine's two model files, their download, and the one started engine the process
// shares: handed out by reference to every scanned-page reading, and let go by its idle thread
// once nobody has used it for 90 seconds.
//
//   auto engine = load_ocr_engine(models_folder, OcrModelSource{downloader, host},
//                                 [&](float x) { report(0.4f + 0.1f * x); }, cancelled);
//   if (engine) lines = ocr_page_lines(**engine, image);

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "quilo/core/error.hpp"
#include "quilo/ingest/ocr/engine.hpp"
#include "quilo/net/model_files.hpp"

namespace quilo::ingest {

// One model file: its name in the model folder, its path on the model host, and the SHA-256
// of the published file.
struct OcrModelFile {
  std::string_view name;
  std::string_view host_path;
  std::string_view sha256;
};

// Detection first, then recognition.
extern const std::array<OcrModelFile, 2> kOcrModelFiles;
// The engine's own folder inside the OCR model folder.
inline constexpr std::string_view kOcrEngineFolder = "pp-ocrv4";
// The settings key of the model host's address (no address is built in: without one, missing
// models cannot be downloaded).
inline constexpr std::string_view kOcrModelHostKey = "ocr_model_host";

// Where missing models come from: the downloader and the host's base address (the file's
// path is added to it).
struct OcrModelSource {
  std::shared_ptr<net::ModelDownloader> downloader;
  std::string host;
};

using OcrProgress = std::function<void(float)>;

struct OcrCacheOptions {
  // How often the idle thread looks, and how long the engine may go unused.
  std::chrono::milliseconds check_every = std::chrono::seconds(15);
  std::chrono::seconds idle_limit = std::chrono::seconds(90);
  // The clock idleness is measured on.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::span<const OcrModelFile> files = kOcrModelFiles;
  OcrSettings settings;
};

// One started engine for one OCR model folder, behind one lock. The process has one (below);
// tests make their own.
class OcrEngineCache {
 public:
  explicit OcrEngineCache(OcrCacheOptions options = {});
  ~OcrEngineCache();  // stops the idle thread
  OcrEngineCache(const OcrEngineCache&) = delete;
  OcrEngineCache& operator=(const OcrEngineCache&) = delete;

  // The cached engine when it was loaded for `folder`; otherwise the models in the folder's
  // engine folder (missing ones downloaded from `source`, checked and tried under their ".part"
  // names before they take their names) are started as a new engine that replaces the cached
  // one. Holds the lock throughout, downloads included. Progress: 0.5 once the detection model
  // is ready, 1 once the recognition model is, in between as the download goes.
  // Errors: NotFound "OCR model {name} (no download available)"; Invalid "OCR model download
  // failed: {}", "OCR model {name} failed its checksum", "OCR model {name} doesn't load: {}",
  // "OCR model doesn't load: {}", "the OCR engine didn't start: {}"; Io.
  [[nodiscard]] core::Result<std::shared_ptr<OcrEngine>> load(const std::filesystem::path& folder,
                                                              const std::optional<OcrModelSource>& source,
                                                              const OcrProgress& progress,
                                                              const net::CancelCheck& cancelled);

  // Whether an engine is cached.
  bool holds_engine() const;

  struct State;

 private:
  void watch();
  std::shared_ptr<State> state_;
  OcrCacheOptions options_;
  std::thread watcher_;
};

// The process's cache.
OcrEngineCache& ocr_engine_cache();

// The process's engine for the OCR model folder (see OcrEngineCache::load).
[[nodiscard]] core::Result<std::shared_ptr<OcrEngine>> load_ocr_engine(
    const std::filesystem::path& folder, const std::optional<OcrModelSource>& source,
    const OcrProgress& progress, const net::CancelCheck& cancelled);

}  // namespace quilo::ingest
