#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/logs.hpp"
#include "app/routes.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "commands/commands.hpp"
#include "commands/dispatch/bodies.hpp"
#include "diagnostics/failures.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/platform/testing.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "desktop" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

Json ok_null() { return Json::parse(R"({"ok":null})"); }

std::string slurp(const fs::path& p) { return base::read_file(p).value_or(""); }

// Runs `body` in a child process (logging set-up redirects standard error and installs
// process-wide hooks, which must not touch the test process).
int in_child(const std::function<void()>& body) {
  return platform::testing::run_in_child([&] {
           body();
           return 0;
         })
      .shell_code();
}

TEST(FailureLogTest, KeepsTheNewestFiftyAndDropsUnreadableLines) {
  fs::path d = scratch("failures");
  put(d / "logs" / "failures.jsonl",
      "{\"at\":\"t\",\"area\":\"a\",\"message\":\"first\"}\n\n{broken\n{\"at\":\"t\",\"area\":\"a\"}\n"
      "{\"at\":\"t\",\"area\":\"a\",\"message\":\"x\",\"message\":\"y\"}\r\n");
  diag::record_failure(d, diag::make_failure("app", "second"));
  auto read = diag::read_failures(d, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].message, "first");
  EXPECT_FALSE(read[0].detail.has_value());
  std::string log = slurp(d / "logs" / "failures.jsonl");
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            R"({"at":"t","area":"a","message":"first","detail":null,"provider":null})"
            "\n");
  EXPECT_FALSE(fs::exists(d / "logs" / "pending-fix.json"));

  for (int i = 0; i < 60; ++i) diag::record_failure(d, diag::make_failure("app", std::to_string(i)));
  read = diag::read_failures(d, 100);
  ASSERT_EQ(read.size(), 50u);
  EXPECT_EQ(read.front().message, "10");
  EXPECT_EQ(read.back().message, "59");

  diag::record_failure(d, diag::make_failure("Crash", "not a crash"));
  EXPECT_FALSE(fs::exists(d / "logs" / "pending-fix.json"));
  diag::record_failure(d, diag::make_failure("crash", "boom"));
  auto pending = diag::failure_from_json(slurp(d / "logs" / "pending-fix.json"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->message, "boom");

  put(d / "logs" / "failures.jsonl", "\xff\xfe not utf-8\n");
  EXPECT_TRUE(diag::read_failures(d, 10).empty());
}

TEST(KeepRunningTest, OnlyAStoredBooleanCounts) {
  fs::path d = scratch("prefs");
  struct Case {
    const char* text;  // nullptr: no file
    bool expected;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"not json", true},
      {R"({"keep_running":false,"other":1})", false},
      {R"({"keep_running":"false"})", true},
      {R"({"keep_running":false,"keep_running":false})", true},
      {R"({"other":{"keep_running":true},"keep_running":false})", false},
      {"[false]", false},
      {"[false,true]", true},
      {"7", true},
  };
  for (const auto& c : cases) {
    fs::remove(d / "app.json");
    if (c.text) put(d / "app.json", c.text);
    EXPECT_EQ(read_keep_running(d / "app.json"), c.expected) << (c.text ? c.text : "(none)");
  }
}

TEST(DeepLinkTest, RouteIsTheTextAfterTheSchemeUpToQueryOrFragment) {
  struct Case {
    const char* url;
    std::optional<std::string> route;
  } cases[] = {
      {"quilolink://library?tab=2", "library"},
      {"quilolink://notes#x", "notes"},
      {"quilolink://", ""},
      {"quilolink://x/y?z=1#w", "x/y"},
      {"quilolink://#frag", ""},
      {"QuiloLink://library", std::nullopt},
      {"quilolink:/library", std::nullopt},
      {"https://example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_to_route(c.url), c.route) << c.url;
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app_ =
        std::make_shared<shell::AppHandle>(backend_, shell::AppConfig{dir_, {}, "0.3.4", {"quilo"}}, nullptr);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(cmd::build_command_table(), asio::any_io_executor{});
  }

  Json call(const std::string& name, Json args = Json::object()) {
    struct R : ipc::Responder {
      Json* out;
      explicit R(Json* o) : out(o) {}
      void resolve(ipc::Response v) override { *out = Json{{"ok", std::get<Json>(v)}}; }
      void reject(ipc::Rejection v) override { *out = Json{{"err", v}}; }
    };
    Json out;
    EXPECT_TRUE(dispatcher_->invoke(
        ipc::InvokeRequest{name, std::move(args), app_->call_context(), std::make_unique<R>(&out)}));
    return out;
  }

  std::vector<Json> lines_;
  shell::HeadlessBackend backend_{[this](const Json& l) { lines_.push_back(l); }};
  fs::path dir_;
  std::shared_ptr<shell::AppHandle> app_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(AppFixture, CrashIsHandedOverOnceADay) {
  fs::path logs = dir_ / "logs";
  auto pending_crash = [&] {
    put(logs / "pending-fix.json",
        diag::failure_to_json(diag::make_failure("crash", "Quilo crashed last time.")));
  };

  EXPECT_EQ(call("troubleshoot_take_pending"), ok_null());
  EXPECT_FALSE(fs::exists(logs / "handed-over.json"));

  put(logs / "pending-fix.json", "not json");
  EXPECT_EQ(call("troubleshoot_take_pending"), ok_null());
  EXPECT_FALSE(fs::exists(logs / "pending-fix.json"));

  put(logs / "pending-fix.json", diag::failure_to_json(diag::make_failure("app", "other")));
  EXPECT_EQ(call("troubleshoot_take_pending")["ok"]["message"], "other");
  EXPECT_FALSE(fs::exists(logs / "handed-over.json")) << "an app record leaves the hand-over file alone";

  // An old entry for the same message and an entry that is no time are pruned.
  auto old = base::format_rfc3339(base::now_utc() - std::chrono::hours(25));
  put(logs / "handed-over.json", fmt::format(R"({{"zz":"soon","Quilo crashed last time.":"{}"}})", old));
  pending_crash();
  EXPECT_EQ(call("troubleshoot_take_pending")["ok"]["area"], "crash");
  Json handed = Json::parse(slurp(logs / "handed-over.json"));
  ASSERT_EQ(handed.size(), 1u) << handed;
  EXPECT_TRUE(handed.contains("Quilo crashed last time."));

  pending_crash();
  EXPECT_EQ(call("troubleshoot_take_pending"), ok_null()) << "handed over within the day";
  EXPECT_FALSE(fs::exists(logs / "pending-fix.json"));
}

TEST_F(AppFixture, TroubleshootRecordWritesTheLogAndThePendingFixOnRequest) {
  EXPECT_EQ(
      call("troubleshoot_record", Json::parse(R"({"area":"app","message":"m","detail":null,"fix":false})")),
      ok_null());
  auto read = diag::read_failures(dir_, 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "pending-fix.json"));
  EXPECT_EQ(call("troubleshoot_record",
                 Json::parse(R"({"area":"ai","message":"m2","provider":"openai","fix":true})")),
            ok_null());
  auto pending = diag::failure_from_json(slurp(dir_ / "logs" / "pending-fix.json"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->provider, "openai");
  EXPECT_EQ(call("troubleshoot_record", Json::parse(R"({"area":"app","message":"m","fix":"yes"})"))["err"]
                .get<std::string>()
                .substr(0, 50),
            "invalid args `fix` for command `troubleshoot_recor");
}

TEST_F(AppFixture, StateCommandsNeedRegisteredState) {
  EXPECT_EQ(
      call("update_pending"),
      Json::parse(
          R"({"err":"state not registered for field `pending` on command `update_pending`: the state object was never registered"})"));
  auto pending = std::make_shared<PendingUpdate>();
  app_->manage(pending);
  EXPECT_EQ(call("update_pending"), ok_null());
  *lock_anyway(pending->slot) = PendingUpdateInfo{"0.4.0", "bytes"};
  EXPECT_EQ(call("update_pending"), Json::parse(R"({"ok":"0.4.0"})"));
  EXPECT_EQ(call("update_restart")["err"]["kind"], "update");
  EXPECT_TRUE(lock_anyway(pending->slot)->has_value()) << "a failed install leaves the update waiting";
}

TEST_F(AppFixture, ServerBaseUrlIsTheAddressTheStateHolds) {
  EXPECT_EQ(
      call("server_base_url"),
      Json::parse(
          R"({"err":"state not registered for field `state` on command `server_base_url`: the state object was never registered"})"));
  auto state = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
  app_->manage(state);
  EXPECT_EQ(call("server_base_url"), ok_null());
  state->telemetry->base_address = "https://service.example";
  EXPECT_EQ(call("server_base_url"), Json::parse(R"({"ok":"https://service.example"})"));
}

TEST_F(AppFixture, NotificationSettingsOpenTheDesktopsOwnPanel) {
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  EXPECT_EQ(call("notification_settings_open"), ok_null());
  EXPECT_EQ(backend_.launched(),
            (std::vector<std::vector<std::string>>{{"gnome-control-center", "notifications"}}));
  ::setenv("XDG_CURRENT_DESKTOP", "SomeOtherDesktop", 1);
  Json unknown = call("notification_settings_open");
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(unknown["err"]["kind"], "io");
  EXPECT_EQ(unknown["err"]["message"],
            "Quilo doesn't know where this desktop keeps its notification settings: open them from the "
            "desktop's own settings.");
  EXPECT_EQ(backend_.launched().size(), 1u) << "nothing was started for an unknown desktop";
}

TEST_F(AppFixture, ProviderTestCancelTakesTheToken) {
  rt::CancellationToken token;
  *lock_anyway(cmd::dispatch::provider_test_cancel_slot()) = token;
  EXPECT_EQ(call("ai_try_cancel"), ok_null());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(lock_anyway(cmd::dispatch::provider_test_cancel_slot())->has_value());
  EXPECT_EQ(call("ai_try_cancel"), ok_null());
}

TEST_F(AppFixture, TrayMenuAndIconHandlers) {
  ASSERT_TRUE(build_tray(*app_));
  auto tray = backend_.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "quilo");
  EXPECT_EQ(tray->tooltip, "Quilo");
  ASSERT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].text, "Open Quilo");
  EXPECT_TRUE(tray->menu[1].separator());
  EXPECT_EQ(tray->menu[2].id, "quit");

  using E = shell::TrayIconEvent;
  tray->on_icon(E{E::Kind::Click, E::Button::Right, true});
  tray->on_icon(E{E::Kind::Click, E::Button::Left, false});
  tray->on_icon(E{E::Kind::DoubleClick, E::Button::Left, true});
  EXPECT_FALSE(backend_.window_visible("main"));
  tray->on_icon(E{E::Kind::Click, E::Button::Left, true});
  EXPECT_TRUE(backend_.window_visible("main"));
  backend_.hide_window("main");
  tray->on_menu("other");
  EXPECT_FALSE(backend_.window_visible("main"));
  tray->on_menu("open");
  EXPECT_TRUE(backend_.window_visible("main"));
  EXPECT_FALSE(backend_.exit_requested());
  tray->on_menu("quit");
  EXPECT_EQ(backend_.exit_requested(), 0);
}

TEST_F(AppFixture, SecondStartShowsTheWindowOrOpensTheFirstRoute) {
  app_->manage(std::make_shared<RouteStore>());
  // A link whose route is refused is passed over like a link of another scheme.
  on_second_instance(*app_, {"quilo", "https://x", "quilolink:/bad", "quilolink://../../etc/passwd",
                             "quilolink://library/a?b", "quilolink://found"});
  EXPECT_TRUE(backend_.window_visible("main"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].dump(), R"({"event":"navigate","payload":null})");
  EXPECT_EQ(*lock_anyway(app_->state<RouteStore>()->pending), "library/a");
  lines_.clear();
  backend_.hide_window("main");
  on_second_instance(*app_, {"quilo"});
  EXPECT_TRUE(backend_.window_visible("main"));
  EXPECT_TRUE(lines_.empty());

  // A lone link is announced in its text form, scheme in lower case, so that the route
  // rule finds it; the callback itself compares the argument exactly and shows the window.
  std::vector<Json> heard;
  app_->listen(std::string(shell::kDeepLinkEvent), [&](const Json& p) { heard.push_back(p); });
  on_second_instance(*app_, {"quilo", "QuiloLink://Library?x"});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], Json::array({"quilolink://Library?x"}));
  EXPECT_EQ(url_to_route(heard[0][0].get<std::string>()), "Library");
}

TEST(RunRecordsTest, PanicIsLoggedRecordedAndMakesTheNextStartACrash) {
  fs::path d = scratch("panic");
  int code = in_child([&] {
    start_run_records(d);
    std::thread([] {
      base::set_current_thread_name("quilo-worker");
      try {
        quilo::panic("the worker broke");
      } catch (const quilo::Panic&) {}
    }).join();
  });  // the child ends without the exit handler: the marker stays
  EXPECT_EQ(code, 0);
  auto read = diag::read_failures(d, 10);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].area, "app");
  EXPECT_TRUE(read[0].message.starts_with("panic on thread quilo-worker: ")) << read[0].message;
  EXPECT_TRUE(read[0].message.ends_with(":\nthe worker broke")) << read[0].message;
  EXPECT_NE(
      slurp(d / "logs" / "quilo.log").find("ERROR quilo_desktop_lib::logs: panic on thread quilo-worker"),
      std::string::npos);
  EXPECT_NE(slurp(d / "logs" / "quilo.native.log").find("panicked at"), std::string::npos)
      << "the default report reaches standard error, which is the native log";

  EXPECT_EQ(in_child([&] { start_run_records(d); }), 0);
  read = diag::read_failures(d, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].area, "crash");
  EXPECT_TRUE(fs::exists(d / "logs" / "quilo.previous.log"));
  EXPECT_TRUE(fs::exists(d / "logs" / "quilo.native.previous.log"));
  // The second child also ended without clearing the marker, but logged no panic.
  EXPECT_EQ(in_child([&] {
              start_run_records(d);
              clear_running(d);
            }),
            0);
  read = diag::read_failures(d, 10);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].area, "app");
  EXPECT_EQ(in_child([&] { start_run_records(d); }), 0);
  EXPECT_EQ(diag::read_failures(d, 10).size(), 3u) << "after a clean end nothing is recorded";
}

TEST(AppStateTest, WorkersAndResourcePaths) {
  EXPECT_EQ(model_worker_count(0), 2u);
  EXPECT_EQ(model_worker_count(1), 1u);
  EXPECT_EQ(model_worker_count(3), 1u);
  EXPECT_EQ(model_worker_count(4), 2u);
  EXPECT_EQ(model_worker_count(16), 8u);
  fs::path d = scratch("state");
  auto none = build_app_state(d, "0.3.4", std::nullopt, std::nullopt);
  EXPECT_FALSE(none.pdfium_dir);
  EXPECT_EQ(none.embed_dir, fs::path("embed"));
  EXPECT_FALSE(none.telemetry->base_address);
  auto with = build_app_state(d, "0.3.4", fs::path("/r"), "https://service.example");
  EXPECT_EQ(with.pdfium_dir, fs::path("/r/pdfium"));
  EXPECT_EQ(*with.profile_path, d / "profile.json");
  EXPECT_EQ(with.telemetry->base_address, "https://service.example");
}

TEST(AppStateTest, LibraryIsTheSignedInProfilesDatabaseOpenedOnce) {
  fs::path d = scratch("library");
  AppState state = build_app_state(d, "0.3.4", std::nullopt, std::nullopt);
  auto nobody = open_library_db(state);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().display(), "not found: signed-in profile");

  ASSERT_TRUE(core::sign_in_profile(*state.profile_path, "quilo:ada@example.org", "ada@example.org", "Ada"));
  auto db = open_library_db(state);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(db->dir(), core::profile_library_dir(d, "ada@example.org"));
  EXPECT_TRUE(fs::exists(db->file()));
  auto again = open_library_db(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(&again->library_open_flag(), &db->library_open_flag()) << "the open database is kept";

  // Another profile signs in: its own library, not the first one's.
  ASSERT_TRUE(core::sign_in_profile(*state.profile_path, "quilo:bo@example.org", "bo@example.org", "Bo"));
  auto other = open_library_db(state);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->dir(), core::profile_library_dir(d, "bo@example.org"));

  fs::path broken = scratch("library-broken");
  AppState unreadable = build_app_state(broken, "0.3.4", std::nullopt, std::nullopt);
  put(*unreadable.profile_path, "{not a profile");
  auto failed = open_library_db(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("invalid input: profile.json: "))
      << failed.error().display();
}

// The window module against a headless shell: which start arguments show the main window
// and which route they open.
TEST(StartModulesTest, StartOptionsAndStartLinksDecideTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
    std::optional<std::string> route;
  } cases[] = {
      {{"quilo"}, true, std::nullopt},
      {{"quilo", "--hidden"}, false, std::nullopt},
      {{"quilo", "--Hidden"}, true, std::nullopt},
      {{"quilo", "-hidden"}, true, std::nullopt},
      {{"quilo", "quilolink://library/y?z=1"}, true, "library/y"},
      // A start link whose route is refused opens nothing; the window shows as without one.
      {{"quilo", "quilolink://x/y?z=1"}, true, std::nullopt},
      {{"quilo", "--hidden", "quilolink://../../etc/passwd"}, true, std::nullopt},
      // Started at login with a link: the link's route opens, which shows the window.
      {{"quilo", "--hidden", "quilolink://library#top"}, true, "library"},
      {{"quilo", "quilolink://library", "--hidden"}, true, "library"},
      // A file beside a link is not a link start: nothing navigates, and --hidden holds.
      {{"quilo", "--hidden", "quilolink://library", "paper.pdf"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Json> lines;
    shell::HeadlessBackend backend([&](const Json& l) { lines.push_back(l); });
    fs::path d = scratch("window");
    auto app = std::make_shared<shell::AppHandle>(backend, shell::AppConfig{d, {}, "0.3.4", c.args}, nullptr);
    StartContext context{*app, SetupOptions{false}, d};
    ASSERT_TRUE(setup_window(context));
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(backend.window_visible("main"), c.visible) << what;
    EXPECT_EQ(*lock_anyway(app->state<RouteStore>()->pending), c.route) << what;
    if (c.route)
      EXPECT_EQ(lines, (std::vector<Json>{Json{{"event", "navigate"}, {"payload", nullptr}}})) << what;
    else EXPECT_TRUE(lines.empty()) << what;
    EXPECT_TRUE(backend.tray()) << what;
  }
}

TEST(StartModulesTest, OnlyTheExitEventEndsTheRunAndItNeedsNoRegisteredState) {
  // The exit event clears the marker even when the application state was never registered.
  fs::path d = scratch("exit");
  fs::create_directories(d / "logs");
  put(d / "logs" / "running", "2026-01-01T00:00:00.000000Z");
  shell::HeadlessBackend backend;
  auto app =
      std::make_shared<shell::AppHandle>(backend, shell::AppConfig{d, {}, "0.3.4", {"quilo"}}, nullptr);
  on_run_event(*app, RunEvent::ExitRequested);
  EXPECT_TRUE(fs::exists(d / "logs" / "running")) << "only the exit event ends the run";
  on_run_event(*app, RunEvent::Exit);
  EXPECT_FALSE(fs::exists(d / "logs" / "running"));
}

}  // namespace
}  // namespace quilo::desktop
