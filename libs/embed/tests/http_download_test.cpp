// The model download through the application's HTTP client, against model hubs served on
// 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed_support.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    // The hub's files as the loader addresses them: repository/resolve/revision/path.
    for (const auto& f : files_.table) {
      write_file(dir_ / "hub" / f.repository / "resolve" / f.revision / f.remote_path,
                 f.name == "model.onnx" ? files_.model_bytes : files_.tokenizer_bytes);
    }
  }
  std::unique_ptr<OnnxModelLoader> loader(const std::string& hub, std::optional<std::string> mirror) {
    HttpDownloaderOptions o{.hub = hub, .mirror = std::move(mirror)};
    auto options = options_for(dir_ / "models", files_, make_http_model_downloader(net::Client(), o));
    options.hub = hub;
    return std::make_unique<OnnxModelLoader>(options);
  }

  TestFiles files_;
  fs::path dir_;
};

TEST_F(HttpDownload, FetchesCheckedFilesThatLoad) {
  net::fake::Server hub;
  hub.serve_folder("/hub/", dir_ / "hub");
  auto l = loader(hub.url("/hub/"), std::nullopt);
  std::uint64_t last = 0;
  auto r = l->download([&](std::uint64_t done, std::optional<std::uint64_t>) { last = done; },
                       [] { return false; });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(last, files_.total());
  EXPECT_TRUE(l->is_downloaded());
  EXPECT_EQ(hub.count("/hub/test/model-onnx/resolve/2222222222222222222222222222222222222222/model_q8.onnx"),
            1u);
  auto model = l->load();
  ASSERT_TRUE(model.has_value()) << model.error().display();
  EXPECT_TRUE((*model)->embed_query("apt-get").has_value());
}

TEST_F(HttpDownload, AFailedFetchFromTheHubTriesQuilosCopy) {
  net::fake::Server hub, copy;
  copy.serve_folder("/mirror/", dir_ / "hub");
  LogCapture log;
  auto l = loader(hub.url("/hub/"), copy.url("/mirror/"));
  auto r = l->download(nullptr, [] { return false; });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(l->is_downloaded());
  EXPECT_EQ(copy.requests().size(), 2u);
  EXPECT_EQ(log.count("WARN quilo_embed::model: model download: "), 2u);
  EXPECT_EQ(log.count("; trying Quilo's copy"), 2u);
}

TEST_F(HttpDownload, WhenBothFailTheErrorNamesBoth) {
  net::fake::Server hub, copy;
  auto l = loader(hub.url("/hub/"), copy.url("/mirror/"));
  auto r = l->download(nullptr, [] { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), HasSubstr("; Quilo's copy: "));
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(copy.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "models" / kModelId / "tokenizer.json.part"));
  EXPECT_FALSE(l->is_downloaded());
}

TEST_F(HttpDownload, ABrokenOffTransferLeavesNoPartFile) {
  net::fake::Server hub;
  const auto& tok = files_.table[0];
  hub.route("GET", fmt::format("/hub/{}/resolve/{}/{}", tok.repository, tok.revision, tok.remote_path),
            net::fake::Reply::ok(files_.tokenizer_bytes, "application/json").close_after(1000));
  // Without a copy to fall back on, and a cancelled download does not try it.
  auto l = loader(hub.url("/hub/"), std::nullopt);
  auto r = l->download(nullptr, [] { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("invalid input: "));
  EXPECT_FALSE(fs::exists(dir_ / "models" / kModelId / "tokenizer.json.part"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / kModelId / "tokenizer.json"));

  net::fake::Server copy;
  copy.serve_folder("/mirror/", dir_ / "hub");
  auto cancelled = loader(hub.url("/hub/"), copy.url("/mirror/"));
  r = cancelled->download(nullptr, [] { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(copy.requests().empty());
}

}  // namespace
}  // namespace quilo::embed
