#include "quilo/embed/loader.hpp"

#include <fmt/format.h>

#include <thread>

#include "onnx_model.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/log/log.hpp"
#include "quilo/onnx/runtime.hpp"

namespace quilo::embed {

namespace {
constexpr std::string_view kLogTarget = "quilo_embed::model";
namespace fs = std::filesystem;
}  // namespace

// The model's own repository serves the tokenizer; the 8-bit quantised, graph-optimised export
// comes from a repository of ONNX exports. The export's commit and digest could not be read
// from the build machine: until they are pinned here, its download fails the digest check.
const std::array<ModelFile, 2> kModelFiles = {{
    {"tokenizer.json", "intfloat/multilingual-e5-small", "614241f622f53c4eeff9890bdc4f31cfecc418b3",
     "tokenizer.json", "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39", 17'082'730},
    {"model.onnx", "nixiesearch/multilingual-e5-small-onnx", "0000000000000000000000000000000000000000",
     "model_opt2_QInt8.onnx", "0000000000000000000000000000000000000000000000000000000000000000",
     117'979'485},
}};

std::uint64_t default_onnx_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return std::max(1u, n / 2);
}

OnnxModelLoader::OnnxModelLoader(LoaderOptions options) : options_(std::move(options)) {}

fs::path OnnxModelLoader::model_folder() const { return options_.models_folder / kModelId; }

std::string OnnxModelLoader::address(const ModelFile& file) const {
  return fmt::format("{}{}/resolve/{}/{}", options_.hub, file.repository, file.revision, file.remote_path);
}

bool OnnxModelLoader::present(const ModelFile& file) const {
  std::error_code ec;
  const auto size = fs::file_size(model_folder() / file.name, ec);
  return !ec && size == file.size;
}

bool OnnxModelLoader::is_downloaded() const {
  return std::all_of(options_.files.begin(), options_.files.end(),
                     [&](const ModelFile& f) { return present(f); });
}

std::optional<fs::path> OnnxModelLoader::tokenizer_path() const {
  if (options_.files.empty() || !present(options_.files[0])) return std::nullopt;
  return model_folder() / options_.files[0].name;
}

core::Result<void> OnnxModelLoader::download(const DownloadProgress& progress, const Cancelled& cancelled) {
  if (!options_.downloader) {
    return std::unexpected(core::CoreError::invalid("downloading the search model isn't possible here"));
  }
  std::uint64_t total = 0;
  for (const auto& f : options_.files) total += f.size;
  std::uint64_t done = 0;
  for (const auto& file : options_.files) {
    if (present(file)) {
      done += file.size;
      continue;
    }
    auto fetched = net::fetch_pinned_file(
        *options_.downloader, {address(file), model_folder() / file.name, file.sha256},
        [&](std::uint64_t received, std::optional<std::uint64_t>) {
          if (progress) progress(done + received, total);
        },
        cancelled);
    if (!fetched) {
      const net::FetchError& e = fetched.error();
      switch (e.kind) {
        case net::FetchError::Kind::Io: return std::unexpected(core::CoreError::from_io(e.io));
        case net::FetchError::Kind::Download:
          return std::unexpected(core::CoreError::invalid(e.download.text));
        case net::FetchError::Kind::Digest:
        case net::FetchError::Kind::Check:
          return std::unexpected(core::CoreError::invalid(
              fmt::format("the search model download is damaged (SHA-256 {})", e.digest)));
      }
    }
    done += file.size;
  }
  const fs::path old = options_.models_folder / kOldModelFolder;
  std::error_code ec;
  if (fs::symlink_status(old, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(old, ec);
    if (ec) QLOG_WARN("removing the old search model: {}", ec.message());
  }
  return {};
}

core::Result<std::shared_ptr<const Tokenizer>> OnnxModelLoader::shared_tokenizer() {
  auto guard = tokenizer_.lock();
  // A reader that failed abnormally left the slot as it was; it is used regardless.
  auto& slot = guard ? **guard : *guard.error().guard;
  if (slot) return slot;
  auto path = tokenizer_path();
  if (!path)
    return std::unexpected(core::CoreError::invalid("the search model's tokenizer isn't downloaded"));
  auto tok = read_search_tokenizer(*path);
  if (!tok) return std::unexpected(std::move(tok).error());
  slot = *tok;
  return slot;
}

std::shared_ptr<const Tokenizer> OnnxModelLoader::load_tokenizer() {
  if (!tokenizer_path()) return nullptr;
  auto tok = shared_tokenizer();
  if (!tok) {
    QLOG_WARN("search model tokenizer: {}", tok.error().display());
    return nullptr;
  }
  return *tok;
}

namespace {

[[nodiscard]] core::Result<onnx::Environment*> onnx_environment() {
  auto env = onnx::environment();
  if (!env)
    return std::unexpected(
        core::CoreError::invalid(fmt::format("ONNX Runtime didn't start: {}", env.error().message)));
  return *env;
}

void log_onnx(std::string_view line) {
  constexpr std::string_view kLogTarget = "onnxruntime";
  QLOG_INFO("{}", line);
}

}  // namespace

core::Result<std::shared_ptr<EmbeddingModel>> OnnxModelLoader::load() {
  auto tokenizer = shared_tokenizer();
  if (!tokenizer) return std::unexpected(std::move(tokenizer).error());
  log_onnx("loading the search model");
  auto env = onnx_environment();
  if (!env) return std::unexpected(std::move(env).error());
  const fs::path model_path =
      model_folder() / (options_.files.size() > 1 ? options_.files[1].name : "model.onnx");
  onnx::SessionOptions opts;
  opts.optimization = onnx::GraphOptimization::Layout;
  opts.intra_op_threads = options_.onnx_threads == 0 ? 1 : options_.onnx_threads;
  opts.prefer_cpu = true;
  auto session = onnx::Session::create(**env, model_path, opts);
  if (!session) {
    const auto& e = session.error();
    if (e.stage == onnx::SessionStage::CpuPolicy) {
      return std::unexpected(
          core::CoreError::invalid(fmt::format("ONNX Runtime wasn't kept to the CPU: {}", e.message)));
    }
    std::error_code ec;
    if (e.stage == onnx::SessionStage::Create && !fs::exists(model_path, ec)) {
      return std::unexpected(core::CoreError::invalid(
          fmt::format("the search model didn't load: File at `{}` does not exist", model_path.string())));
    }
    return std::unexpected(
        core::CoreError::invalid(fmt::format("the search model didn't load: {}", e.message)));
  }
  log_onnx("the search model is loaded");
  const bool takes_types = session->has_input("token_type_ids");
  const auto pad = (*tokenizer)->token_to_id("<pad>");
  if (!pad) return std::unexpected(core::CoreError::invalid("the tokenizer has no <pad>"));
  const auto eos = (*tokenizer)->token_to_id("</s>");
  if (!eos) return std::unexpected(core::CoreError::invalid("the tokenizer has no </s>"));
  return std::make_shared<OnnxEmbeddingModel>(std::move(*tokenizer), std::move(*session),
                                              static_cast<std::int64_t>(*pad),
                                              static_cast<std::int64_t>(*eos), takes_types);
}

}  // namespace quilo::embed
