// The OCR model files and the shared engine: downloads from a model host on 127.0.0.1 through
// ".part" files, refused downloads, the cache, and the idle unload on a clock the test moves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ocr_fixture.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/ingest/ocr/models.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest {
namespace {

using namespace ocr_support;
using namespace std::chrono_literals;
using ::testing::StartsWith;

const fs::path kModels = QUILO_OCR_MODELS;

const std::string& detection_bytes() {
  static const std::string bytes = slurp(kModels / "ch_PP-OCRv4_det_infer.onnx");
  return bytes;
}
const std::string& recognition_bytes() {
  static const std::string bytes = slurp(kModels / "ch_PP-OCRv4_rec_infer.onnx");
  return bytes;
}

// Both models in place, as a finished download leaves them.
void install(const fs::path& folder) {
  write_file(folder / kOcrEngineFolder / "text-detection.onnx", detection_bytes());
  write_file(folder / kOcrEngineFolder / "text-recognition.onnx", recognition_bytes());
}

// The application's HTTP client as a model downloader.
class HttpDownloader final : public net::ModelDownloader {
 public:
  std::expected<void, net::DownloadFailure> download(std::string_view url, const fs::path& destination,
                                                     const net::Progress& progress,
                                                     const net::CancelCheck& cancelled) override {
    net::DownloadRequest r;
    r.url = std::string(url);
    r.path = destination;
    r.progress = progress;
    r.cancelled = cancelled;
    auto got = net::Client().download(r);
    if (!got) {
      return std::unexpected(net::DownloadFailure{
          got.error().display(),
          got.error().kind == net::NetErrorKind::FileIo ? got.error().io : std::error_code{}});
    }
    return {};
  }
};

// A clock that stands still until the test moves it.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void advance(std::int64_t by) { *seconds += by; }
};

OcrCacheOptions test_options() {
  OcrCacheOptions o;
  o.settings.threads = 1;
  return o;
}

class OcrModels : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    write_file(dir_ / "host" / "text-detection.onnx", detection_bytes());
    write_file(dir_ / "host" / "text-recognition.onnx", recognition_bytes());
  }
  OcrModelSource source(const net::fake::Server& host) {
    return {std::make_shared<HttpDownloader>(), host.url("/models")};
  }
  fs::path place() const { return dir_ / "ocr" / kOcrEngineFolder; }

  fs::path dir_;
};

TEST_F(OcrModels, ModelsInPlaceNeedNoDownloadAndOneEngineServesTheFolder) {
  install(dir_ / "a");
  install(dir_ / "b");
  OcrEngineCache cache(test_options());
  std::vector<float> seen;
  auto first = cache.load(
      dir_ / "a", std::nullopt, [&](float x) { seen.push_back(x); }, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(seen, (std::vector<float>{0.5f, 1.0f}));
  // The same folder gets the same engine.
  auto same = cache.load(dir_ / "a", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), first->get());
  // Another folder's engine replaces it.
  auto other = cache.load(dir_ / "b", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), first->get());
  auto back = cache.load(dir_ / "a", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(back->get(), first->get());
  EXPECT_NE(back->get(), other->get());
}

TEST_F(OcrModels, MissingModelsAreDownloadedCheckedAndMovedIntoPlace) {
  net::fake::Server host;
  host.serve_folder("/models/", dir_ / "host");
  OcrEngineCache cache(test_options());
  std::vector<float> seen;
  auto engine = cache.load(
      dir_ / "ocr", source(host), [&](float x) { seen.push_back(x); }, [] { return false; });
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  EXPECT_EQ(host.count("/models/text-detection.onnx"), 1u);
  EXPECT_EQ(host.count("/models/text-recognition.onnx"), 1u);
  EXPECT_EQ(base::to_hex(*base::sha256_file(place() / "text-detection.onnx")), kOcrModelFiles[0].sha256);
  EXPECT_EQ(base::to_hex(*base::sha256_file(place() / "text-recognition.onnx")), kOcrModelFiles[1].sha256);
  EXPECT_FALSE(fs::exists(place() / "text-detection.onnx.part"));
  EXPECT_FALSE(fs::exists(place() / "text-recognition.onnx.part"));
  // The first half of the progress is the detection model's, the second the recogniser's.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1.0f);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0.5f), seen.end());
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](float x) { return x > 0 && x < 0.5f; }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](float x) { return x > 0.5f && x < 1; }));
}

TEST_F(OcrModels, ADownloadOfUnknownLengthReportsTheMiddleOfItsHalf) {
  net::fake::Server host;
  host.route("GET", "/models/text-detection.onnx",
             net::fake::Reply::ok(detection_bytes(), "application/octet-stream").without_length());
  host.route("GET", "/models/text-recognition.onnx",
             net::fake::Reply::ok(recognition_bytes(), "application/octet-stream").without_length());
  OcrEngineCache cache(test_options());
  std::set<float> seen;
  auto engine = cache.load(
      dir_ / "ocr", source(host), [&](float x) { seen.insert(x); }, nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  EXPECT_EQ(seen, (std::set<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST_F(OcrModels, RefusedModelsLeaveNothingBehind) {
  const std::string garbage = "not a model at all";
  const std::string garbage_sha = base::to_hex(base::sha256(garbage));
  const std::array<OcrModelFile, 2> pinned_garbage = {{
      {"text-detection.onnx", "/garbage.onnx", garbage_sha},
      kOcrModelFiles[1],
  }};
  struct Case {
    std::string_view what;
    std::function<void(net::fake::Server&)> serve;
    std::span<const OcrModelFile> files;
    bool cancel;
    std::string_view says;
    // Whether the detection model was in place before the refusal.
    bool detection_kept;
  };
  const std::vector<Case> cases = {
      {"the recogniser's digest differs",
       [](net::fake::Server& h) {
         h.route("GET", "/models/text-detection.onnx", net::fake::Reply::ok(detection_bytes()));
         h.route("GET", "/models/text-recognition.onnx", net::fake::Reply::ok(detection_bytes()));
       },
       kOcrModelFiles, false, "invalid input: OCR model text-recognition.onnx failed its checksum", true},
      {"the pinned file is no model",
       [&](net::fake::Server& h) { h.route("GET", "/models/garbage.onnx", net::fake::Reply::ok(garbage)); },
       pinned_garbage, false, "invalid input: OCR model text-detection.onnx doesn't load: ", false},
      {"the host has no such file", [](net::fake::Server&) {}, kOcrModelFiles, false,
       "invalid input: OCR model download failed: ", false},
      {"cancelled", [&](net::fake::Server& h) { h.serve_folder("/models/", dir_ / "host"); }, kOcrModelFiles,
       true, "invalid input: OCR model download failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::fake::Server host;
    c.serve(host);
    OcrCacheOptions o = test_options();
    o.files = c.files;
    OcrEngineCache cache(o);
    fs::remove_all(dir_ / "ocr");
    auto engine = cache.load(dir_ / "ocr", source(host), nullptr, [&] { return c.cancel; });
    ASSERT_FALSE(engine.has_value());
    EXPECT_THAT(engine.error().display(), StartsWith(std::string(c.says)));
    EXPECT_FALSE(cache.holds_engine());
    for (const auto& f : kOcrModelFiles) EXPECT_FALSE(fs::exists(place() / (std::string(f.name) + ".part")));
    EXPECT_FALSE(fs::exists(place() / "text-recognition.onnx"));
    EXPECT_EQ(fs::exists(place() / "text-detection.onnx"), c.detection_kept);
  }
}

TEST_F(OcrModels, WithoutAWayToDownloadAMissingModelIsNotFound) {
  net::fake::Server host;
  OcrEngineCache cache(test_options());
  for (const std::optional<OcrModelSource>& s :
       {std::optional<OcrModelSource>(),
        std::optional<OcrModelSource>(OcrModelSource{nullptr, host.url("/")}),
        std::optional<OcrModelSource>(OcrModelSource{std::make_shared<HttpDownloader>(), ""})}) {
    auto engine = cache.load(dir_ / "ocr", s, nullptr, nullptr);
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().display(), "not found: OCR model text-detection.onnx (no download available)");
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(OcrModels, AModelInPlaceThatDoesNotLoadIsNotFetchedAgain) {
  net::fake::Server host;
  host.serve_folder("/models/", dir_ / "host");
  write_file(place() / "text-detection.onnx", "damaged");
  write_file(place() / "text-recognition.onnx", recognition_bytes());
  OcrEngineCache cache(test_options());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto engine = cache.load(dir_ / "ocr", source(host), nullptr, nullptr);
    ASSERT_FALSE(engine.has_value());
    EXPECT_THAT(engine.error().display(), StartsWith("invalid input: OCR model doesn't load: "));
  }
  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(slurp(place() / "text-detection.onnx"), "damaged");
}

TEST_F(OcrModels, ConcurrentCallersWaitForOneEngine) {
  net::fake::Server host;
  host.serve_folder("/models/", dir_ / "host");
  OcrEngineCache cache(test_options());
  std::shared_ptr<OcrEngine> got[3];
  {
    std::vector<std::jthread> threads;
    for (auto& g : got)
      threads.emplace_back([&] {
        auto e = cache.load(dir_ / "ocr", source(host), nullptr, nullptr);
        if (e) g = *e;
      });
  }
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(host.count("/models/text-detection.onnx"), 1u);
}

// Waits (in real time) until the cache lets its engine go, or gives up after two seconds.
bool unloads(const OcrEngineCache& cache) {
  for (int i = 0; i < 200 && cache.holds_engine(); ++i) std::this_thread::sleep_for(10ms);
  return !cache.holds_engine();
}
// Gives the idle thread several looks.
void several_checks() { std::this_thread::sleep_for(80ms); }

TEST_F(OcrModels, TheIdleThreadUnloadsAnEngineNobodyUsed) {
  install(dir_ / "ocr");
  TestClock clock;
  OcrCacheOptions o = test_options();
  o.check_every = 5ms;
  o.clock = clock.fn();
  OcrEngineCache cache(o);
  LogCapture log;

  // Held by a reading: kept, however long ago it was handed out.
  auto engine = cache.load(dir_ / "ocr", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  clock.advance(600);
  several_checks();
  EXPECT_TRUE(cache.holds_engine());
  // Let go long after its last use: unloaded at the next look.
  engine->reset();
  EXPECT_TRUE(unloads(cache));
  EXPECT_EQ(log.count("INFO quilo_ingest::ocr: OCR engine unloaded after 90 s idle"), 1u);

  // The next call builds a new engine and a new idle thread; 89 idle seconds keep it.
  auto next = cache.load(dir_ / "ocr", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  next->reset();
  clock.advance(89);
  several_checks();
  EXPECT_TRUE(cache.holds_engine());
  clock.advance(1);
  EXPECT_TRUE(unloads(cache));
  EXPECT_EQ(log.count("OCR engine unloaded after 90 s idle"), 2u);
}

TEST_F(OcrModels, ReadingAPageCountsAsUse) {
  install(dir_ / "ocr");
  TestClock clock;
  OcrCacheOptions o = test_options();
  o.check_every = 5ms;
  o.clock = clock.fn();
  OcrEngineCache cache(o);
  auto engine = cache.load(dir_ / "ocr", std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  clock.advance(80);
  std::vector<std::uint8_t> white(64 * 64 * 4, 255);
  ASSERT_TRUE(ocr_page_lines(**engine, {white, 64, 64}).has_value());
  engine->reset();
  // 100 seconds after the hand-out, 20 after the page.
  clock.advance(20);
  several_checks();
  EXPECT_TRUE(cache.holds_engine());
  clock.advance(70);
  EXPECT_TRUE(unloads(cache));
}

}  // namespace
}  // namespace quilo::ingest
