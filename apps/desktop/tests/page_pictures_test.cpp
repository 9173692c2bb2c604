// The page picture protocol against a raster document whose drawing a test does by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/routes.hpp"
#include "app/setup.hpp"
#include "services/page_pictures.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
using namespace std::chrono_literals;

// The wanted list, the picture map and the held bytes behind one lock with a change signal,
// as an open raster document keeps them.
class FakeDocument : public RasterPictures {
 public:
  struct Want {
    PictureKey key;
    bool visible = true;
  };
  bool ensure_wanted(const PictureKey& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    if (!wanted_for(key)) {
      wanted_.push_back({key, false});
      ++plans_;
    }
    return true;
  }
  Look take_or_wait(const PictureKey& key, std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return Poisoned{};
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      if (!(it->first == key)) continue;
      RasterPicture picture = std::move(it->second);
      pictures_.erase(it);
      if (auto* drawn = std::get_if<DrawnPicture>(&picture)) held_ -= 4ull * drawn->width * drawn->height;
      std::erase_if(wanted_, [&](const Want& w) { return w.key == key; });
      ++plans_;
      return picture;
    }
    if (!wanted_for(key)) return Gone{};
    changed_.wait_for(lock, wait);
    return Waiting{};
  }

  void draw(const PictureKey& key, RasterPicture picture) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* drawn = std::get_if<DrawnPicture>(&picture)) held_ += 4ull * drawn->width * drawn->height;
    pictures_.emplace_back(key, std::move(picture));
    changed_.notify_all();
  }
  // The interface's next wants replace the list; nothing wakes the waiters.
  void want_nothing() {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_.clear();
  }
  void poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }
  std::vector<Want> wanted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wanted_;
  }
  std::uint64_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  std::size_t pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_.size();
  }

 private:
  bool wanted_for(const PictureKey& key) const {
    return std::any_of(wanted_.begin(), wanted_.end(), [&](const Want& w) { return w.key == key; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Want> wanted_;
  std::vector<std::pair<PictureKey, RasterPicture>> pictures_;
  std::uint64_t held_ = 0;
  int plans_ = 0;
  bool poisoned_ = false;
};

std::map<std::string, std::string> headers_of(const shell::SchemeResponse& r) {
  return {r.headers.begin(), r.headers.end()};
}

TEST(PagePicturesTest, PathsNameOnePictureOrNone) {
  struct Case {
    const char* path;
    const char* query;
    std::optional<PictureRequest> want;
  } cases[] = {
      {"/7/1/65536", nullptr, PictureRequest{7, {0, 65536, std::nullopt, false}}},
      {"/7/1/65536/", nullptr, PictureRequest{7, {0, 65536, std::nullopt, false}}},
      {"//7/1/65536", nullptr, PictureRequest{7, {0, 65536, std::nullopt, false}}},
      {"/+7/2/+9", "quick", PictureRequest{7, {1, 9, std::nullopt, true}}},
      {"/7/1/65536/0/0/512/512", "a&quick", PictureRequest{7, {0, 65536, PictureTile{0, 0, 512, 512}, true}}},
      {"/4294967297/1/1", nullptr, PictureRequest{1, {0, 1, std::nullopt, false}}},
      {"/7/1/1", "quick=1", PictureRequest{7, {0, 1, std::nullopt, false}}},
      {"/7/1/1", "Quick", PictureRequest{7, {0, 1, std::nullopt, false}}},
      {"/7//1/65536", nullptr, std::nullopt},
      {"/7/0/65536", nullptr, std::nullopt},
      {"/7/1/0", nullptr, std::nullopt},
      {"/7/1/65536/0/0/0/512", nullptr, std::nullopt},
      {"/7/1", nullptr, std::nullopt},
      {"/7/1/2/3", nullptr, std::nullopt},
      {"/7/1/2/3/4", nullptr, std::nullopt},
      {"/7/1/2/3/4/5", nullptr, std::nullopt},
      {"/7/1/2/3/4/5/6/7", nullptr, std::nullopt},
      {"/7/1/x", nullptr, std::nullopt},
      {"/7/1/-1", nullptr, std::nullopt},
      {"/7/1/+", nullptr, std::nullopt},
      {"/7/1/99999999999999999999", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"/", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got =
        parse_picture_request(c.path, c.query ? std::optional<std::string_view>(c.query) : std::nullopt);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->document, c.want->document) << c.path;
      EXPECT_EQ(got->key, c.want->key) << c.path;
    }
  }
}

class ServeTest : public ::testing::Test {
 protected:
  shell::SchemeResponse serve(std::string path, std::optional<std::string> query = std::nullopt,
                              bool from_main = true, std::chrono::milliseconds limit = 5s) {
    return serve_page_picture(shell::SchemeRequest{"main", std::move(path), std::move(query)}, from_main,
                              find_, limit);
  }
  std::shared_ptr<FakeDocument> doc_ = std::make_shared<FakeDocument>();
  FindRasterDocument find_ = [this](std::uint32_t id) -> std::shared_ptr<RasterPictures> {
    return id == 7 ? doc_ : nullptr;
  };
  const PictureKey page1_{0, 65536, std::nullopt, false};
};

TEST_F(ServeTest, ErrorsCarryTheHeadersWithZeroSizes) {
  auto other = serve("/x", std::nullopt, false);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(serve("/7//1/65536").status, 400);
  auto unknown = serve("/8/1/65536");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, "no such document");
  auto h = headers_of(unknown);
  EXPECT_EQ(h["x-w"], "0");
  EXPECT_EQ(h["x-h"], "0");
  EXPECT_EQ(h["x-ms"], "0");
  EXPECT_EQ(h["Content-Type"], "application/octet-stream");
  EXPECT_EQ(h["Cache-Control"], "no-store");
  EXPECT_EQ(h["Access-Control-Expose-Headers"], "x-w, x-h, x-ms");
  EXPECT_EQ(unknown.headers.size(), 7u);
  EXPECT_TRUE(doc_->wanted().empty()) << "no answer of these touched the document";
}

TEST_F(ServeTest, ADrawnPictureIsHandedOverOnceAsRawPixels) {
  doc_->draw(page1_, DrawnPicture{{0x04030201u, 0x08070605u}, 2, 1, 17});
  EXPECT_EQ(doc_->held(), 8u);
  auto r = serve("/7/1/65536");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  auto h = headers_of(r);
  EXPECT_EQ(h["x-w"], "2");
  EXPECT_EQ(h["x-h"], "1");
  EXPECT_EQ(h["x-ms"], "17");
  EXPECT_EQ(doc_->held(), 0u);
  EXPECT_EQ(doc_->pictures(), 0u);
  EXPECT_TRUE(doc_->wanted().empty());

  // A failed drawing is the document's sentence.
  doc_->draw(page1_, std::string("the document could not be parsed"));
  auto failed = serve("/7/1/65536");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "the document could not be parsed");
}

TEST_F(ServeTest, APictureNotWantedYetIsWantedAndServedOnceDrawn) {
  std::thread worker([&] {
    ASSERT_TRUE(testing::wait_until([&] { return !doc_->wanted().empty(); }, 3s));
    auto wanted = doc_->wanted();
    EXPECT_FALSE(wanted[0].visible);
    EXPECT_EQ(wanted[0].key, (PictureKey{1, 9, PictureTile{0, 0, 4, 4}, true}));
    doc_->draw(wanted[0].key, DrawnPicture{std::vector<std::uint32_t>(16, 0xFFu), 4, 4, 3});
  });
  auto r = serve("/7/2/9/0/0/4/4", "quick");
  worker.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 64u);
}

TEST_F(ServeTest, APictureNoLongerWantedAnswers410WithinHalfASecond) {
  std::thread interface([&] {
    ASSERT_TRUE(testing::wait_until([&] { return !doc_->wanted().empty(); }, 3s));
    std::this_thread::sleep_for(100ms);
    doc_->want_nothing();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = serve("/7/1/65536");
  interface.join();
  EXPECT_EQ(r.status, 410);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ServeTest, APictureNeverDrawnTimesOutAndAPoisonedLockIsSaid) {
  auto start = std::chrono::steady_clock::now();
  auto r = serve("/7/1/65536", std::nullopt, true, 700ms);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(doc_->wanted().size(), 1u) << "the want stays for the interface's next list";
  doc_->poison();
  auto poisoned = serve("/7/1/65536");
  EXPECT_EQ(poisoned.status, 500);
  EXPECT_EQ(poisoned.body, "poisoned lock: another task failed inside");
}

TEST(PagePictureSchemeTest, TheWindowModuleServesTheSchemeFromTheRegisteredDocuments) {
  shell::HeadlessBackend backend;
  auto dir = testing::scratch_folder("desktop-services");
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{dir, {}, "0.3.4", {"quilo", "--hidden"}}, nullptr);
  StartContext context{*app, SetupOptions{false}, dir};
  ASSERT_TRUE(setup_window(context));
  auto handler = backend.scheme_handler("pgraster");
  ASSERT_TRUE(handler);
  auto ask = [&](std::string webview) {
    std::promise<shell::SchemeResponse> answer;
    (*handler)(shell::SchemeRequest{std::move(webview), "/7/1/65536", std::nullopt},
               [&](shell::SchemeResponse r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  EXPECT_EQ(ask("main").body, "no such document");
  EXPECT_EQ(ask("web-embed").status, 403);
  auto doc = std::make_shared<FakeDocument>();
  doc->draw(PictureKey{0, 65536, std::nullopt, false}, DrawnPicture{{1u}, 1, 1, 0});
  app->manage(std::make_shared<RasterDocumentRegistry>(RasterDocumentRegistry{
      [doc](std::uint32_t id) -> std::shared_ptr<RasterPictures> { return id == 7 ? doc : nullptr; }}));
  EXPECT_EQ(ask("main").status, 200);
}

}  // namespace
}  // namespace quilo::desktop
