// Debounced background work (the library summary and the draft re-index), the interface's
// language and the user's activity.
#include <gtest/gtest.h>

#include <atomic>

#include "app/state.hpp"
#include "quilo/embed/embeddings.hpp"
#include "services/draft_index.hpp"
#include "services/language.hpp"
#include "services/library_profile.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

embed::LibraryProfile profile_with(std::uint64_t read,
                                   std::string computed_at = "2026-01-01T00:00:00.000000Z") {
  embed::LibraryProfile p;
  p.themes.push_back({"Graphs", {"graph", "edge"}, {"s1", "s2"}, 2, read});
  p.source_count = 6;
  p.computed_at = std::move(computed_at);
  return p;
}

TEST(LibraryProfileTest, OnlyThemesAndTheSourceCountMakeAChange) {
  EXPECT_TRUE(same_library_profile(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_library_profile(profile_with(1), std::nullopt));
  EXPECT_FALSE(same_library_profile(std::nullopt, profile_with(1)));
  EXPECT_TRUE(same_library_profile(profile_with(1), profile_with(1, "2027-05-05T00:00:00.000000Z")));
  EXPECT_FALSE(same_library_profile(profile_with(1), profile_with(2)));
  auto more = profile_with(1);
  more.source_count = 7;
  EXPECT_FALSE(same_library_profile(profile_with(1), more));
  auto reordered = profile_with(1);
  std::swap(reordered.themes[0].keywords[0], reordered.themes[0].keywords[1]);
  EXPECT_FALSE(same_library_profile(profile_with(1), reordered));
  EXPECT_EQ(library_profile_payload(std::nullopt), Json(nullptr));
  EXPECT_EQ(library_profile_payload(profile_with(3))["themes"][0]["read"], 3);
}

class RefresherTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
  }
  void sign_in() {
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
  }
  // A refresher over scripted summaries: what is stored, and what each computation gives.
  std::shared_ptr<LibraryProfileRefresher> refresher(std::chrono::milliseconds delay) {
    LibraryProfileRefresher::Computation c;
    c.load_stored = [this](const core::Db&) -> core::Result<MaybeLibraryProfile> { return stored_; };
    c.compute = [this](const core::Db&, std::string_view model) -> core::Result<MaybeLibraryProfile> {
      EXPECT_EQ(model, "multilingual-e5-small");
      ++computations_;
      if (fail_) return std::unexpected(core::CoreError::invalid("no vectors"));
      stored_ = fresh_;
      return fresh_;
    };
    auto r = std::make_shared<LibraryProfileRefresher>(state_->profile_path, state_->library, *runtime_,
                                                       delay, std::move(c));
    r->set_on_changed([this](const MaybeLibraryProfile& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      changes_.push_back(library_profile_payload(p));
    });
    return r;
  }
  std::vector<Json> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

  std::shared_ptr<AppState> state_;
  MaybeLibraryProfile stored_, fresh_;
  std::atomic<int> computations_{0};
  bool fail_ = false;
  std::mutex mutex_;
  std::vector<Json> changes_;
};

TEST_F(RefresherTest, ABurstOfRequestsLeadsToOneRefreshAfterTheLast) {
  sign_in();
  stored_ = profile_with(1);
  fresh_ = profile_with(2);
  auto r = refresher(300ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    schedule_library_profile_refresh(*r);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(testing::wait_until([&] { return !changes().empty(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 480ms) << "300 ms after the tenth request";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(computations_, 1);
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["themes"][0]["read"], 2);
}

TEST_F(RefresherTest, WhatIsReportedFollowsTheStoredAndTheFreshSummary) {
  sign_in();
  auto r = refresher(10ms);
  struct Case {
    MaybeLibraryProfile stored, fresh;
    std::optional<MaybeLibraryProfile> report;
  } cases[] = {
      {profile_with(1), profile_with(1, "later"), std::nullopt},
      {profile_with(1), profile_with(4), MaybeLibraryProfile(profile_with(4))},
      {profile_with(1), std::nullopt, MaybeLibraryProfile(std::nullopt)},
      // Never stored: the first summary is computed as the stored one, no change.
      {std::nullopt, profile_with(1), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    stored_ = c.stored;
    fresh_ = c.fresh;
    auto got = refresh_library_profile(*r);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->has_value(), c.report.has_value());
    if (got->has_value() && c.report) { EXPECT_TRUE(same_library_profile(**got, *c.report)); }
  }
}

TEST_F(RefresherTest, SignedOutDoesNothingAndFailuresEndOnStandardError) {
  auto r = refresher(10ms);
  fresh_ = profile_with(1);
  auto nobody = refresh_library_profile(*r);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->has_value());
  EXPECT_EQ(computations_, 0);

  sign_in();
  stored_ = profile_with(1);
  fail_ = true;
  ::testing::internal::CaptureStderr();
  schedule_library_profile_refresh(*r);
  ASSERT_TRUE(testing::wait_until([&] { return computations_ == 1; }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[library profile] invalid input: no vectors\n");
  EXPECT_TRUE(changes().empty());
}

TEST_F(RefresherTest, BeforeSetupFillsTheCallbackARefreshStillStores) {
  sign_in();
  stored_ = profile_with(1);
  fresh_ = profile_with(5);
  LibraryProfileRefresher::Computation c;
  c.load_stored = [this](const core::Db&) -> core::Result<MaybeLibraryProfile> { return stored_; };
  c.compute = [this](const core::Db&, std::string_view) -> core::Result<MaybeLibraryProfile> {
    ++computations_;
    stored_ = fresh_;
    return fresh_;
  };
  auto r =
      std::make_shared<LibraryProfileRefresher>(state_->profile_path, state_->library, *runtime_, 10ms, c);
  schedule_library_profile_refresh(*r);
  ASSERT_TRUE(testing::wait_until([&] { return computations_ == 1; }, 3s));
  EXPECT_EQ(stored_->themes[0].read, 5u);
  // The slot is filled once: a second callback is ignored.
  std::atomic<int> first{0}, second{0};
  r->set_on_changed([&](const MaybeLibraryProfile&) { ++first; });
  r->set_on_changed([&](const MaybeLibraryProfile&) { ++second; });
  fresh_ = profile_with(6);
  schedule_library_profile_refresh(*r);
  ASSERT_TRUE(testing::wait_until([&] { return first == 1; }, 3s));
  EXPECT_EQ(second, 0);
}

// Work asked for and then let go at once still runs: what was asked holds its owner.
TEST_F(RefresherTest, ARefresherLetGoRightAfterAskingStillRefreshes) {
  sign_in();
  stored_ = profile_with(1);
  fresh_ = profile_with(2);
  auto r = refresher(10ms);
  schedule_library_profile_refresh(*r);
  r.reset();
  ASSERT_TRUE(testing::wait_until([&] { return changes().size() == 1; }, 3s));
  EXPECT_EQ(changes()[0]["themes"][0]["read"], 2);
}

class DraftIndexTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    auto db = core::Db::open(dir_ / "library");
    ASSERT_TRUE(db);
    db_.emplace(std::move(*db));
  }
  std::shared_ptr<DraftIndexer> indexer(std::chrono::milliseconds delay) {
    return std::make_shared<DraftIndexer>(
        [this](const core::Db&, std::string_view id) -> core::Result<void> {
          std::lock_guard<std::mutex> lock(mutex_);
          restarts_.emplace_back(std::string(id), std::chrono::steady_clock::now());
          if (id == "gone") return std::unexpected(core::CoreError::not_found("source gone"));
          return {};
        },
        *runtime_, delay);
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> restarts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
  }
  std::optional<core::Db> db_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> restarts_;
};

TEST_F(DraftIndexTest, EachSourceRestartsOnceAfterItsOwnQuietTime) {
  auto drafts = indexer(300ms);
  auto start = std::chrono::steady_clock::now();
  schedule_draft_reindex(*drafts, *db_, "a");
  std::this_thread::sleep_for(120ms);
  schedule_draft_reindex(*drafts, *db_, "b");
  schedule_draft_reindex(*drafts, *db_, "a");
  std::this_thread::sleep_for(120ms);
  schedule_draft_reindex(*drafts, *db_, "a");
  EXPECT_EQ(drafts->waiting(), 2u);
  ASSERT_TRUE(testing::wait_until([&] { return restarts().size() == 2; }, 5s));
  std::this_thread::sleep_for(400ms);
  auto done = restarts();
  ASSERT_EQ(done.size(), 2u) << "one restart per source";
  EXPECT_EQ(done[0].first, "b");
  EXPECT_EQ(done[1].first, "a");
  EXPECT_GE(done[1].second - start, 540ms) << "300 ms after the last request for a";
  EXPECT_EQ(drafts->waiting(), 0u);
}

TEST_F(DraftIndexTest, AFailedRestartIsOneLineOnStandardError) {
  auto drafts = indexer(10ms);
  ::testing::internal::CaptureStderr();
  schedule_draft_reindex(*drafts, *db_, "gone");
  ASSERT_TRUE(testing::wait_until([&] { return !restarts().empty(); }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[drafts] re-index: not found: source gone\n");
}

TEST_F(DraftIndexTest, AnIndexerLetGoRightAfterAskingStillRestarts) {
  auto drafts = indexer(10ms);
  schedule_draft_reindex(*drafts, *db_, "a");
  drafts.reset();
  ASSERT_TRUE(testing::wait_until([&] { return restarts().size() == 1; }, 3s));
}

class LanguageTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    app_->manage(state_);
  }
  std::shared_ptr<AppState> state_;
};

TEST_F(LanguageTest, SupportedCodesSetEveryLanguageAndOthersFallBackToEnglish) {
  std::vector<std::string> sent;
  state_->account->send = [&](const std::string& code) { sent.push_back(code); };
  struct Case {
    std::string code;
    std::optional<std::string> app;
  } cases[] = {{"fr", "fr"}, {"pt-BR", "pt-BR"}, {"pt-br", std::nullopt}, {"", std::nullopt}, {"ar", "ar"}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("app_set_language", {{"code", c.code}}), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(*lock_anyway(state_->languages->app), c.app) << c.code;
    EXPECT_EQ(*lock_anyway(state_->languages->ai), c.app) << c.code;
    EXPECT_EQ(*lock_anyway(state_->account->language), c.code);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"fr", "pt-BR", "pt-br", "", "ar"}));
  EXPECT_TRUE(find_language("ar")->right_to_left);
  EXPECT_EQ(supported_languages().size(), 12u);

  // Signed out (no sender): nothing is sent and the answer is the same.
  state_->account->send = nullptr;
  EXPECT_EQ(call("app_set_language", {{"code", "de"}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(*lock_anyway(state_->languages->app), "de");
  EXPECT_EQ(call("app_set_language", {{"code", 5}})["err"].get<std::string>().substr(0, 41),
            "invalid args `code` for command `app_set_");
}

TEST_F(LanguageTest, ActivityIsStampedOnTheEmbeddingService) {
  EXPECT_FALSE(state_->embeddings->last_activity());
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("app_activity"), Json::parse(R"({"ok":null})"));
  auto stamped = state_->embeddings->last_activity();
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
}

}  // namespace
}  // namespace quilo::desktop
