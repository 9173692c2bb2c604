// The stops at exit and the update task, against fakes of what they drive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/state.hpp"
#include "services/exit_stops.hpp"
#include "services/updater.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
using namespace std::chrono_literals;

TEST(ExitStopsTest, TheUsageFlushWaitsForTheSendAtMostItsLimit) {
  // A service that never answers: the send is cancelled at the limit and exit goes on.
  std::atomic<bool> saw_cancel{false};
  auto start = std::chrono::steady_clock::now();
  flush_usage_at_exit(
      [&](const rt::CancellationToken& token) {
        while (!token.is_cancelled()) std::this_thread::sleep_for(5ms);
        saw_cancel = true;
      },
      300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(saw_cancel);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);

  // A quick send ends the flush at once.
  start = std::chrono::steady_clock::now();
  bool sent = false;
  flush_usage_at_exit([&](const rt::CancellationToken&) { sent = true; });
  EXPECT_TRUE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  flush_usage_at_exit({});  // nothing to send
}

TEST(ExitStopsTest, StoppingTheVoiceSessionStopsItOnceAndStampsEveryStop) {
  struct Session : VoiceSession {
    std::atomic<int>* stops;
    explicit Session(std::atomic<int>* s) : stops(s) {}
    void stop() override { ++*stops; }
  };
  std::atomic<int> stopped{0};
  VoiceSessionSlot slot;
  stop_voice_session(slot);
  EXPECT_EQ(slot.stops, 1u);
  ASSERT_TRUE(lock_anyway(slot.last_stop)->has_value());
  auto first = **lock_anyway(slot.last_stop);

  *lock_anyway(slot.session) = std::make_unique<Session>(&stopped);
  std::thread other([&] { stop_voice_session(slot); });
  stop_voice_session(slot);
  other.join();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(slot.stops, 3u);
  EXPECT_GE(**lock_anyway(slot.last_stop), first);
  EXPECT_FALSE(*lock_anyway(slot.session));

  int engine_stops = 0;
  stop_local_engine_at_exit([&] { ++engine_stops; });
  stop_local_engine_at_exit({});
  EXPECT_EQ(engine_stops, 1);
}

// An updater whose answers a test scripts.
struct FakePlugin : UpdaterPlugin {
  std::optional<std::string> unavailable, check_error, download_error;
  std::optional<std::string> offered;
  std::atomic<int> checks{0}, downloads{0};
  struct Fake : Updater {
    FakePlugin& p;
    explicit Fake(FakePlugin& plugin) : p(plugin) {}
    std::expected<std::optional<UpdateOffer>, std::string> check() override {
      ++p.checks;
      if (p.check_error) return std::unexpected(*p.check_error);
      if (!p.offered) return std::nullopt;
      return UpdateOffer{*p.offered};
    }
    std::expected<std::string, std::string> download(const UpdateOffer& offer) override {
      ++p.downloads;
      if (p.download_error) return std::unexpected(*p.download_error);
      return "installer of " + offer.version;
    }
  };
  std::expected<std::unique_ptr<Updater>, std::string> build() override {
    if (unavailable) return std::unexpected(*unavailable);
    return std::make_unique<Fake>(*this);
  }
};

class UpdaterTest : public testing::ServicesFixture {
 protected:
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
  std::shared_ptr<FakePlugin> plugin_ = std::make_shared<FakePlugin>();
};

TEST_F(UpdaterTest, EachFailureIsItsTextAndLeavesNothingPending) {
  plugin_->unavailable = "no settings";
  EXPECT_EQ(update_attempt(*app_, *pending_, *plugin_), "unavailable: no settings");
  plugin_->unavailable.reset();
  plugin_->check_error = "no network";
  EXPECT_EQ(update_attempt(*app_, *pending_, *plugin_), "check failed: no network");
  plugin_->check_error.reset();
  EXPECT_EQ(update_attempt(*app_, *pending_, *plugin_), std::nullopt) << "up to date";
  plugin_->offered = "0.4.0";
  plugin_->download_error = "Download request failed with status: 404";
  EXPECT_EQ(update_attempt(*app_, *pending_, *plugin_),
            "download failed: Download request failed with status: 404");
  EXPECT_FALSE(lock_anyway(pending_->slot)->has_value());
  EXPECT_TRUE(events("update-ready").empty());
}

TEST_F(UpdaterTest, ANewVersionIsDownloadedOnceAndWaitsForTheUser) {
  plugin_->offered = "0.4.0";
  runtime_->spawn(updater_task(app_, pending_, plugin_, 20ms));
  ASSERT_TRUE(testing::wait_until([&] { return !events("update-ready").empty(); }, 3s));
  std::this_thread::sleep_for(150ms);  // several more cycles
  EXPECT_EQ(events("update-ready"), (std::vector<Json>{"0.4.0"}));
  EXPECT_EQ(plugin_->downloads, 1);
  EXPECT_EQ(plugin_->checks, 1) << "a pending update is not looked for again";
  auto held = lock_anyway(pending_->slot);
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->bytes, "installer of 0.4.0");
}

TEST_F(UpdaterTest, ThisBuildRunsNoUpdaterAndNothingIsEverWaiting) {
  app_->manage(pending_);
  EXPECT_EQ(call("update_pending"), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("update_restart"),
            Json::parse(R"({"err":{"kind":"update","message":"No update is waiting."}})"));
}

}  // namespace
}  // namespace quilo::desktop
