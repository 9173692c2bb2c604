// RouteStore from outside the interface, the pending route, the focus fallback, and the
// background settings with the main window's close rule.
#include <gtest/gtest.h>

#include "app/state.hpp"

#include "app/routes.hpp"
#include "quilo/base/fs.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CleanRouteTest, AcceptsOnlyKnownScreensInPlainCharacters) {
  const std::string long_ok = "library/" + std::string(192, 'a');  // exactly 200
  struct Case {
    std::string text;
    std::optional<std::string> route;
  } cases[] = {
      {"", "home"},
      {" \t\u3000 ", "home"},
      {"/", "home"},
      {"  /library/  ", "library"},
      {"///library///", "library"},
      {"/ library", std::nullopt},  // the space is inside once the slashes are gone
      {"settings/ai", "settings/ai"},
      {"Settings/ai", std::nullopt},
      {"citation-file/0193a", "citation-file/0193a"},
      {"new-this-week", "new-this-week"},
      {"libraryx", std::nullopt},
      {"library?tab=2", std::nullopt},
      {"library/a b", std::nullopt},
      {"library/caf\u00e9", std::nullopt},
      {"library/..", std::nullopt},
      {"library/a..b", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"%3Cscript%3E", std::nullopt},
      {"library\\x", std::nullopt},
      {long_ok, long_ok},
      {long_ok + "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_route(c.text), c.route) << c.text;
}

TEST(CleanRouteTest, DeepLinksAreCutAtTheQueryThenCleaned) {
  EXPECT_EQ(deep_link_route("quilolink:///library/"), "library");
  EXPECT_EQ(deep_link_route("quilolink://found?x=1#y"), "found");
  EXPECT_EQ(deep_link_route("quilolink://"), "home");
  EXPECT_EQ(deep_link_route("quilolink://../../etc/passwd"), std::nullopt);
  EXPECT_EQ(deep_link_route("quilolink://%3Cscript%3E"), std::nullopt);
  EXPECT_EQ(deep_link_route("https://library"), std::nullopt);
}

class RoutesTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    routes_ = std::make_shared<RouteStore>();
    app_->manage(routes_);
    prefs_ = std::make_shared<Prefs>();
    prefs_->path = dir_ / "app.json";
    app_->manage(prefs_);
  }
  std::shared_ptr<RouteStore> routes_;
  std::shared_ptr<Prefs> prefs_;
};

TEST_F(RoutesTest, TheLastNavigationIsTakenOnceAndARefusedOneOnlyAnnounces) {
  navigate_to_route(*app_, "library");
  navigate_to_route(*app_, " /found/ ");
  EXPECT_TRUE(backend_.window_visible("main"));
  EXPECT_EQ(events("navigate"), (std::vector<Json>{nullptr, nullptr}));
  EXPECT_EQ(call("take_pending_route"), Json::parse(R"({"ok":"found"})"));
  EXPECT_EQ(call("take_pending_route"), Json::parse(R"({"ok":null})"));

  navigate_to_route(*app_, "settings");
  backend_.hide_window("main");
  navigate_to_route(*app_, "../../etc/passwd");
  EXPECT_TRUE(backend_.window_visible("main")) << "a refused route still shows the window";
  EXPECT_EQ(events("navigate").size(), 4u);
  EXPECT_EQ(call("take_pending_route"), Json::parse(R"({"ok":"settings"})"))
      << "a refused route leaves the earlier one waiting";
}

TEST_F(RoutesTest, AFocusOfTheMainWindowOpensARecentRememberedRouteOnce) {
  auto remember_at = [&](std::string route, std::chrono::steady_clock::duration age) {
    *lock_anyway(routes_->fallback) = std::pair{std::move(route), std::chrono::steady_clock::now() - age};
  };
  remember_at("library", 119s);
  EXPECT_FALSE(backend_.window_event("other", shell::WindowEvent::FocusGained));
  EXPECT_FALSE(backend_.window_event("main", shell::WindowEvent::FocusLost));
  EXPECT_TRUE(events("navigate").empty()) << "no handler was registered yet";

  app_->backend().set_window_event_handler([app = app_.get()](std::string_view label, shell::WindowEvent e) {
    return on_main_window_event(*app, label, e);
  });
  EXPECT_FALSE(backend_.window_event("other", shell::WindowEvent::FocusGained));
  EXPECT_FALSE(backend_.window_event("main", shell::WindowEvent::FocusLost));
  EXPECT_TRUE(events("navigate").empty());
  backend_.window_event("main", shell::WindowEvent::FocusGained);
  EXPECT_EQ(events("navigate").size(), 1u);
  EXPECT_EQ(call("take_pending_route"), Json::parse(R"({"ok":"library"})"));

  remember_at("found", 121s);
  backend_.window_event("main", shell::WindowEvent::FocusGained);
  backend_.window_event("main", shell::WindowEvent::FocusGained);
  EXPECT_EQ(events("navigate").size(), 1u) << "an old route is dropped, and the slot with it";
  EXPECT_EQ(call("take_pending_route"), Json::parse(R"({"ok":null})"));
}

TEST_F(RoutesTest, ClosingTheMainWindowFollowsKeepRunning) {
  backend_.show_window("main");
  EXPECT_TRUE(on_main_window_event(*app_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(backend_.window_visible("main")) << "kept running: hidden instead of closed";
  EXPECT_FALSE(on_main_window_event(*app_, "reader", shell::WindowEvent::CloseRequested));

  EXPECT_EQ(call("set_keep_running", {{"on", false}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(base::read_file(dir_ / "app.json").value_or(""), "{\n  \"keep_running\": false\n}");
  EXPECT_FALSE(read_keep_running(dir_ / "app.json"));
  backend_.show_window("main");
  EXPECT_FALSE(on_main_window_event(*app_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_TRUE(backend_.window_visible("main")) << "the shell closes it as usual";

  EXPECT_EQ(call("set_keep_running", {{"on", true}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(base::read_file(dir_ / "app.json").value_or(""), "{\n  \"keep_running\": true\n}");
  EXPECT_EQ(call("background_settings")["ok"]["keep_running"], true);
  EXPECT_EQ(call("set_keep_running", {{"on", "yes"}})["err"].get<std::string>().substr(0, 41),
            "invalid args `on` for command `set_keep_r");
}

TEST_F(RoutesTest, AFullScreenWindowLeavesFullScreenFirstAndIsHiddenAfterwards) {
  backend_.show_window("main");
  backend_.set_fullscreen_state("main", true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(on_main_window_event(*app_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_EQ(backend_.window_fullscreen("main"), false);
  EXPECT_TRUE(backend_.window_visible("main")) << "hidden only once full-screen mode is over";
  ASSERT_TRUE(testing::wait_until([&] { return !backend_.window_visible("main"); }, 3s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LE(took, 2250ms);

  // A window that never leaves full-screen mode is hidden all the same, after 40 questions.
  backend_.show_window("main");
  backend_.set_fullscreen_state("main", true);
  backend_.fail("set_fullscreen", "refused");
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(on_main_window_event(*app_, "main", shell::WindowEvent::CloseRequested));
  ASSERT_TRUE(testing::wait_until([&] { return !backend_.window_visible("main"); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(RoutesTest, AnUnwritablePreferencesFileIsAnIoErrorAndTheNewValueHolds) {
  fs::create_directories(dir_ / "app.json");  // a folder where the file should be
  Json answer = call("set_keep_running", {{"on", false}});
  EXPECT_EQ(answer["err"]["kind"], "io");
  EXPECT_TRUE(answer["err"]["message"].get<std::string>().starts_with("io error: ")) << answer;
  EXPECT_FALSE(prefs_->keep_running);
  EXPECT_FALSE(on_main_window_event(*app_, "main", shell::WindowEvent::CloseRequested));
}

}  // namespace
}  // namespace quilo::desktop
