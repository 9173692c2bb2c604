#pragma once
// The search model's two files: where they live, whether they are there, how they are fetched
// and checked, and how they are loaded on the CPU.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilo/base/mutex.hpp"
#include "quilo/core/error.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/embed/tokenizer.hpp"
#include "quilo/net/client.hpp"
#include "quilo/net/model_files.hpp"

namespace quilo::embed {

// One pinned file of the model.
struct ModelFile {
  std::string_view name;         // in the model folder
  std::string_view repository;   // on the model hub: account "/" repository
  std::string_view revision;     // the pinned commit, 40 hex characters
  std::string_view remote_path;  // inside the repository
  std::string_view sha256;       // 64 lower-case hex characters
  std::uint64_t size = 0;
};

extern const std::array<ModelFile, 2> kModelFiles;
// The public model hub; the loader takes another base address from its options.
inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co/";
// The folder of an earlier search model, removed by every download.
inline constexpr std::string_view kOldModelFolder = "bge-small-en-v1.5";

// Fetches one address into one file (the application's HTTP client, with its own fallback);
// the interface every model loader shares.
using ModelDownloader = net::ModelDownloader;

// Bytes done so far and the total.
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
using Cancelled = std::function<bool()>;

class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  virtual std::string_view id() const = 0;
  // Both files present with their pinned lengths; reads metadata only.
  virtual bool is_downloaded() const = 0;
  [[nodiscard]] virtual core::Result<void> download(const DownloadProgress& progress,
                                                    const Cancelled& cancelled) = 0;
  [[nodiscard]] virtual core::Result<std::shared_ptr<EmbeddingModel>> load() = 0;
  // The tokenizer alone, read once; none when its file is absent or does not load (a warning).
  virtual std::shared_ptr<const Tokenizer> load_tokenizer() = 0;
};

struct LoaderOptions {
  std::filesystem::path models_folder;              // "models" in the application data folder
  std::shared_ptr<ModelDownloader> downloader;      // none: nothing can be downloaded
  std::uint64_t onnx_threads = 1;                   // threads inside one operator; 0 counts as 1
  std::string hub = std::string(kDefaultModelHub);  // base address, ending in "/"
  std::span<const ModelFile> files = kModelFiles;   // tokenizer.json first, then model.onnx
};

class OnnxModelLoader final : public ModelLoader {
 public:
  explicit OnnxModelLoader(LoaderOptions options);

  std::string_view id() const override { return kModelId; }
  bool is_downloaded() const override;
  [[nodiscard]] core::Result<void> download(const DownloadProgress& progress,
                                            const Cancelled& cancelled) override;
  [[nodiscard]] core::Result<std::shared_ptr<EmbeddingModel>> load() override;
  std::shared_ptr<const Tokenizer> load_tokenizer() override;

  // The tokenizer through the loader's slot: read once, then shared.
  [[nodiscard]] core::Result<std::shared_ptr<const Tokenizer>> shared_tokenizer();
  // The folder holding the two files.
  std::filesystem::path model_folder() const;
  // The address a file is fetched from.
  std::string address(const ModelFile& file) const;

 private:
  bool present(const ModelFile& file) const;
  [[nodiscard]] std::optional<std::filesystem::path> tokenizer_path() const;

  LoaderOptions options_;
  base::Mutex<std::shared_ptr<const Tokenizer>> tokenizer_;
};

// The model downloader over the application's HTTP client. A fetch from the public hub that fails
// (and was not cancelled) is tried once more from the maker's copy of the hub's files when one
// is configured: the same path below `mirror`.
struct HttpDownloaderOptions {
  std::string hub = std::string(kDefaultModelHub);
  std::optional<std::string> mirror;  // ending in "/", like `hub`
};

std::shared_ptr<ModelDownloader> make_http_model_downloader(net::Client client,
                                                            HttpDownloaderOptions options);

// Half the logical processors, at least 1, or 2 when the count cannot be read.
std::uint64_t default_onnx_threads();

}  // namespace quilo::embed
