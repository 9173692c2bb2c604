#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed_support.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using ::testing::EndsWith;
using ::testing::StartsWith;

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    hub_ = std::make_shared<FakeHub>();
    loader_ = std::make_unique<OnnxModelLoader>(options_for(dir_, files_, hub_));
    hub_->files[loader_->address(files_.table[0])] = files_.tokenizer_bytes;
    hub_->files[loader_->address(files_.table[1])] = files_.model_bytes;
  }
  fs::path folder() const { return dir_ / kModelId; }
  // Runs a download, recording the progress it reports.
  core::Result<void> download(std::vector<std::uint64_t>& seen) {
    return loader_->download(
        [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          EXPECT_EQ(total, files_.total());
          seen.push_back(done);
        },
        [] { return false; });
  }

  TestFiles files_;
  fs::path dir_;
  std::shared_ptr<FakeHub> hub_;
  std::unique_ptr<OnnxModelLoader> loader_;
};

TEST_F(Loader, DownloadsBothFilesAndRemovesTheOldModel) {
  write_file(dir_ / "bge-small-en-v1.5" / "model.onnx", "old");
  EXPECT_FALSE(loader_->is_downloaded());
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(download(seen).has_value());
  EXPECT_TRUE(loader_->is_downloaded());
  EXPECT_EQ(hub_->fetched,
            (std::vector<std::string>{
                "http://127.0.0.1:9/hub/test/tokenizer/resolve/1111111111111111111111111111111111111111/"
                "tokenizer.json",
                "http://127.0.0.1:9/hub/test/model-onnx/resolve/2222222222222222222222222222222222222222/"
                "model_q8.onnx"}));
  EXPECT_EQ(slurp(folder() / "model.onnx"), files_.model_bytes);
  EXPECT_FALSE(fs::exists(folder() / "model.onnx.part"));
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json.part"));
  EXPECT_FALSE(fs::exists(dir_ / "bge-small-en-v1.5"));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), files_.total());
  // The downloaded files load.
  auto model = loader_->load();
  ASSERT_TRUE(model.has_value()) << model.error().display();
}

TEST_F(Loader, FetchesOnlyWhatIsMissingOrOfTheWrongLength) {
  write_file(folder() / "tokenizer.json", files_.tokenizer_bytes);
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(download(seen).has_value());
  ASSERT_EQ(hub_->fetched.size(), 1u);
  EXPECT_THAT(hub_->fetched[0], EndsWith("model_q8.onnx"));
  EXPECT_GT(seen.front(), files_.tokenizer_bytes.size());
  EXPECT_LE(seen.front(), files_.tokenizer_bytes.size() + hub_->piece);
  EXPECT_EQ(seen.back(), files_.total());

  // One byte too many: absent, fetched again and replaced.
  write_file(folder() / "model.onnx", files_.model_bytes + "x");
  EXPECT_FALSE(loader_->is_downloaded());
  hub_->fetched.clear();
  ASSERT_TRUE(download(seen).has_value());
  EXPECT_EQ(hub_->fetched.size(), 1u);
  EXPECT_EQ(slurp(folder() / "model.onnx"), files_.model_bytes);

  // Both present: nothing fetched, no progress, and the old folder still goes.
  write_file(dir_ / "bge-small-en-v1.5" / "a", "old");
  hub_->fetched.clear();
  seen.clear();
  ASSERT_TRUE(download(seen).has_value());
  EXPECT_TRUE(hub_->fetched.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(dir_ / "bge-small-en-v1.5"));
}

TEST_F(Loader, AFileOfTheRightLengthCountsAsPresentWithoutItsDigest) {
  files_.install(dir_);
  std::string other(files_.model_bytes.size(), 'z');
  write_file(folder() / "model.onnx", other);
  EXPECT_TRUE(loader_->is_downloaded());
  std::vector<std::uint64_t> seen;
  ASSERT_TRUE(download(seen).has_value());
  EXPECT_TRUE(hub_->fetched.empty());
  EXPECT_EQ(slurp(folder() / "model.onnx"), other);
}

TEST_F(Loader, ADamagedDownloadLeavesNothingBehind) {
  std::string damaged = files_.model_bytes;
  damaged[10] ^= 1;
  hub_->files[loader_->address(files_.table[1])] = damaged;
  std::vector<std::uint64_t> seen;
  auto r = download(seen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            fmt::format("invalid input: the search model download is damaged (SHA-256 {})",
                        base::to_hex(base::sha256(damaged))));
  EXPECT_FALSE(fs::exists(folder() / "model.onnx.part"));
  EXPECT_FALSE(fs::exists(folder() / "model.onnx"));
  // The tokenizer finished before the failure stays.
  EXPECT_EQ(slurp(folder() / "tokenizer.json"), files_.tokenizer_bytes);
  EXPECT_FALSE(loader_->is_downloaded());
}

TEST_F(Loader, DownloaderFailuresAndCancellationReachTheCaller) {
  write_file(dir_ / "bge-small-en-v1.5" / "a", "old");
  hub_->fail_with = "connection refused; Quilo's copy: connection refused";
  std::vector<std::uint64_t> seen;
  auto r = download(seen);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: connection refused; Quilo's copy: connection refused");
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json.part"));
  EXPECT_TRUE(fs::exists(dir_ / "bge-small-en-v1.5"));

  hub_->fail_with.clear();
  auto cancelled = loader_->download(nullptr, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "invalid input: the download was cancelled");
  EXPECT_FALSE(fs::exists(folder() / "tokenizer.json.part"));
}

TEST_F(Loader, WithoutADownloaderNothingIsTouched) {
  OnnxModelLoader second(options_for(dir_, files_));
  write_file(dir_ / "bge-small-en-v1.5" / "a", "old");
  auto r = second.download(nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: downloading the search model isn't possible here");
  EXPECT_TRUE(fs::exists(dir_ / "bge-small-en-v1.5"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Loader, LoadFailuresSayWhatIsMissing) {
  auto r = loader_->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: the search model's tokenizer isn't downloaded");

  write_file(folder() / "tokenizer.json", files_.tokenizer_bytes);
  r = loader_->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            fmt::format("invalid input: the search model didn't load: File at `{}` does not exist",
                        (folder() / "model.onnx").string()));

  write_file(folder() / "model.onnx", std::string(files_.model_bytes.size(), 'z'));
  r = loader_->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), StartsWith("invalid input: the search model didn't load: "));
}

TEST_F(Loader, ATokenizerWithoutPadFailsAfterTheSessionLoads) {
  // The same length, with "<pad>" renamed everywhere.
  std::string bytes = files_.tokenizer_bytes;
  for (auto at = bytes.find("<pad>"); at != std::string::npos; at = bytes.find("<pad>", at))
    bytes.replace(at, 5, "<pax>");
  TestFiles files;
  files.tokenizer_bytes = bytes;
  files.install(dir_);
  LogCapture log;
  auto r = loader_->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: the tokenizer has no <pad>");
  EXPECT_EQ(log.count("onnxruntime: loading the search model"), 1u);
  EXPECT_EQ(log.count("onnxruntime: the search model is loaded"), 1u);
}

TEST_F(Loader, TheTokenizerIsReadOnceAndShared) {
  LogCapture log;
  EXPECT_EQ(loader_->load_tokenizer(), nullptr);
  EXPECT_EQ(log.count("WARN"), 0u);

  // A broken file of the pinned length: nothing, and one warning each time.
  write_file(folder() / "tokenizer.json", std::string(files_.tokenizer_bytes.size(), ' '));
  EXPECT_EQ(loader_->load_tokenizer(), nullptr);
  EXPECT_EQ(log.count("quilo_embed::model: search model tokenizer: invalid input: tokenizer "), 1u);

  // After a failure the file is read again; after a success it is not.
  write_file(folder() / "tokenizer.json", files_.tokenizer_bytes);
  auto first = loader_->load_tokenizer();
  ASSERT_NE(first, nullptr);
  write_file(folder() / "tokenizer.json", std::string(files_.tokenizer_bytes.size(), ' '));
  EXPECT_EQ(loader_->load_tokenizer(), first);
  auto shared = loader_->shared_tokenizer();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, first);
}

TEST(LoaderPins, TheTableNamesThePinnedFiles) {
  ASSERT_EQ(kModelFiles[0].name, "tokenizer.json");
  ASSERT_EQ(kModelFiles[1].name, "model.onnx");
  EXPECT_EQ(kModelFiles[0].size + kModelFiles[1].size, 135'062'215u);
  OnnxModelLoader loader(LoaderOptions{.models_folder = "/nonexistent"});
  EXPECT_EQ(
      loader.address(kModelFiles[0]),
      "https://huggingface.co/intfloat/multilingual-e5-small/resolve/614241f622f53c4eeff9890bdc4f31cfecc418b3/"
      "tokenizer.json");
  EXPECT_EQ(loader.model_folder(), fs::path("/nonexistent/multilingual-e5-small"));
  EXPECT_FALSE(loader.is_downloaded());
  EXPECT_GE(default_onnx_threads(), 1u);
}

}  // namespace
}  // namespace quilo::embed
