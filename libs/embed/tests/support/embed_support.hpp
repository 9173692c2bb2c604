#pragma once
// Shared by the embedding tests: a scratch folder per test, captured log lines, an in-process
// model hub, and a models folder laid out with the small stand-in models.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "quilo/base/fs.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/log/log.hpp"

namespace quilo::embed::test_support {

namespace fs = std::filesystem;

inline fs::path spm_dir() { return QUILO_EMBED_SPM; }
inline fs::path models_dir() { return QUILO_EMBED_MODELS; }

inline fs::path scratch_dir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = fs::path(QUILO_TEST_TMP) / "embed" / fmt::format("{}.{}", info->test_suite_name(), info->name());
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture()
      : file_(std::tmpfile()),
        logger_(log::Filter::parse("trace"), log::Writer::File, file_, false),
        guard_(logger_) {}
  ~LogCapture() { std::fclose(file_); }
  std::vector<std::string> lines() const {
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::vector<std::string> out;
    char buffer[4096];
    std::string all;
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) all.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Lines that contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::FILE* file_;
  log::Logger logger_;
  log::ScopedLoggerOverride guard_;
};

// Serves files by address from memory, in pieces, the way the application's HTTP client does.
class FakeHub final : public ModelDownloader {
 public:
  std::map<std::string, std::string> files;
  std::string fail_with;  // when set, every fetch fails with this text
  std::vector<std::string> fetched;
  std::size_t piece = 4096;

  [[nodiscard]] std::expected<void, net::DownloadFailure> download(
      std::string_view url, const fs::path& destination, const net::Progress& progress,
      const net::CancelCheck& cancelled) override {
    std::lock_guard lock(mutex_);
    fetched.emplace_back(url);
    if (!fail_with.empty()) return std::unexpected(net::DownloadFailure{fail_with, {}});
    auto it = files.find(std::string(url));
    if (it == files.end())
      return std::unexpected(net::DownloadFailure{fmt::format("HTTP 404 for {}", url), {}});
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    const std::string& body = it->second;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (cancelled()) return std::unexpected(net::DownloadFailure{"the download was cancelled", {}});
      out.write(body.data() + at, static_cast<std::streamsize>(std::min(piece, body.size() - at)));
      out.flush();
      progress(std::min(at + piece, body.size()), body.size());
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

// The pinned-file table of a test: the comparison tokenizer and a stand-in model, with their
// real lengths and digests.
struct TestFiles {
  std::string tokenizer_bytes;
  std::string model_bytes;
  std::string tokenizer_sha, model_sha;
  std::array<ModelFile, 2> table;

  explicit TestFiles(std::string_view model = "e5.onnx")
      : tokenizer_bytes(slurp(spm_dir() / "tokenizer.json")), model_bytes(slurp(models_dir() / model)) {
    tokenizer_sha = base::to_hex(base::sha256(tokenizer_bytes));
    model_sha = base::to_hex(base::sha256(model_bytes));
    table = {{{"tokenizer.json", "test/tokenizer", "1111111111111111111111111111111111111111",
               "tokenizer.json", tokenizer_sha, tokenizer_bytes.size()},
              {"model.onnx", "test/model-onnx", "2222222222222222222222222222222222222222", "model_q8.onnx",
               model_sha, model_bytes.size()}}};
  }
  std::uint64_t total() const { return tokenizer_bytes.size() + model_bytes.size(); }
  // Puts both files in place, as a finished download would.
  void install(const fs::path& models) const {
    write_file(models / kModelId / "tokenizer.json", tokenizer_bytes);
    write_file(models / kModelId / "model.onnx", model_bytes);
  }
};

inline LoaderOptions options_for(const fs::path& models, const TestFiles& files,
                                 std::shared_ptr<ModelDownloader> downloader = nullptr) {
  LoaderOptions o;
  o.models_folder = models;
  o.downloader = std::move(downloader);
  o.onnx_threads = 1;
  o.hub = "http://127.0.0.1:9/hub/";
  o.files = files.table;
  return o;
}

}  // namespace quilo::embed::test_support
