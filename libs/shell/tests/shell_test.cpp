#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quilo/base/error.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/platform/testing.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/autostart.hpp"
#include "quilo/shell/headless.hpp"
#include "quilo/shell/single_instance.hpp"

namespace quilo::shell {
namespace {
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "shell" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// User folders whose runtime folder is `runtime` (none: sockets go to `temp`).
platform::UserDirs user_dirs(std::optional<fs::path> runtime, fs::path temp = "/tmp") {
  platform::UserDirs d;
  d.home = "/home/test";
  d.data_home = d.home / ".local" / "share";
  d.config_home = d.home / ".config";
  d.runtime_dir = std::move(runtime);
  d.temp = std::move(temp);
  return d;
}

TEST(SingleInstanceTest, LaterStartHandsOverItsArgumentsAndWorkingFolder) {
  fs::path dir = scratch("single");
  const auto dirs = user_dirs(dir / "run");
  auto first = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"}, true, dirs);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, InstanceLock::Outcome::Primary);

  // Before the holder listens, a later start cannot hand over: the folder is locked.
  auto early = InstanceLock::acquire(dir / "data", {{"quilo", "x"}, "/tmp"}, true, dirs);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->outcome, InstanceLock::Outcome::Locked);

  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  ASSERT_TRUE(first->lock->listen([&](SecondStart s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
    cv.notify_all();
  }));
  auto second = InstanceLock::acquire(dir / "data",
                                      {{"quilo", "quilolink://notes#x", "ü \"q\""}, "/work dir"}, true, dirs);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, InstanceLock::Outcome::Forwarded);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"quilo", "quilolink://notes#x", "ü \"q\""}));
    EXPECT_EQ(got[0].cwd, "/work dir");
  }
  // A tool that never hands over sees the folder locked.
  auto tool = InstanceLock::acquire(dir / "data", {{"quilo-invoke"}, "/"}, false, dirs);
  EXPECT_EQ(tool->outcome, InstanceLock::Outcome::Locked);

  // Releasing the lock lets the next start be the primary, even with a stale socket file.
  first->lock.reset();
  auto next = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"}, true, dirs);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->outcome, InstanceLock::Outcome::Primary);
  EXPECT_TRUE(next->lock->listen([](SecondStart) {}));
}

TEST(SingleInstanceTest, AnotherUserCannotHandOverArguments) {
  if (!platform::is_superuser()) GTEST_SKIP() << "needs to start a process as another user";
  // The socket goes where the other user can reach it whatever folder the checkout lies in,
  // so that only the listener's own check can refuse the message.
  fs::path reachable = fs::path("/tmp") / fmt::format("quilo-peer-{}", platform::process_id());
  fs::remove_all(reachable);
  fs::create_directories(reachable / "run");
  const auto dirs = user_dirs(reachable / "run");
  fs::path data = scratch("peer") / "data";
  auto first = InstanceLock::acquire(data, {{"quilo"}, "/"}, true, dirs);
  ASSERT_TRUE(first && first->outcome == InstanceLock::Outcome::Primary);
  std::atomic<int> handed{0};
  ASSERT_TRUE(first->lock->listen([&](SecondStart) { ++handed; }));
  // Even when the socket and its folder let others in, the listener takes nothing from them.
  fs::path socket = instance_socket_path(data, dirs);
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(socket, fs::perms::all);
  fs::permissions(reachable / "run", open);
  fs::permissions(reachable, open);
  platform::ExitStatus status = platform::testing::run_in_child(
      [&] {
        auto stream = platform::connect_local(socket);
        if (!stream) return 2;
        // The listener may close the connection before the message is sent.
        if (!stream->send_all("{\"args\":[\"quilo\",\"quilolink://x\"],\"cwd\":\"/\"}\n")) return 1;
        return stream->read_line(std::chrono::seconds(5)).starts_with("ok") ? 0 : 1;
      },
      platform::testing::other_user_id());
  EXPECT_EQ(status.code, 1) << "the other user reached the socket and its message was not taken";
  EXPECT_EQ(handed.load(), 0);
  first->lock.reset();
  fs::remove_all(reachable);
}

TEST(SingleInstanceTest, ASocketFolderOthersCanWriteToIsRefused) {
  if (!platform::is_superuser()) GTEST_SKIP() << "needs to give a folder to another user";
  fs::path dir = scratch("shared-tmp");
  const auto dirs = user_dirs(std::nullopt, dir);
  // Another user got there first with a folder of the name this user's sockets go in.
  fs::path planted = dir / fmt::format("quilo-{}", platform::user_id());
  fs::create_directories(planted);
  ASSERT_TRUE(platform::testing::give_to_user(planted, platform::testing::other_user_id()));
  fs::permissions(planted, fs::perms::all);
  EXPECT_EQ(instance_socket_path(dir / "data", dirs).parent_path(), planted);

  auto first = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"}, true, dirs);
  ASSERT_TRUE(first && first->outcome == InstanceLock::Outcome::Primary);
  EXPECT_FALSE(first->lock->listen([](SecondStart) {}));
  auto second = InstanceLock::acquire(dir / "data", {{"quilo", "quilolink://x"}, "/"}, true, dirs);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, InstanceLock::Outcome::Locked) << "nothing is handed to a socket in that folder";

  // A folder this user makes itself is private.
  fs::remove_all(planted);
  fs::path own = instance_socket_path(dir / "data", dirs).parent_path();
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SingleInstanceTest, SocketNamesDifferPerDataFolder) {
  const auto dirs = user_dirs(scratch("sock"));
  EXPECT_NE(instance_socket_path("/a/data", dirs), instance_socket_path("/b/data", dirs));
  EXPECT_EQ(instance_socket_path("/a/data", dirs), instance_socket_path("/a/data", dirs));
  EXPECT_EQ(instance_socket_path("/a/data", dirs).parent_path(), *dirs.runtime_dir);
}

TEST(AutostartTest, EntryStartsTheProgramHidden) {
  fs::path dir = scratch("autostart");
  auto dirs = user_dirs(std::nullopt);
  dirs.config_home = dir;
  EXPECT_FALSE(autostart_enabled(dirs));
  ASSERT_TRUE(enable_autostart("/opt/my apps/quilo", dirs));
  EXPECT_TRUE(autostart_enabled(dirs));
  std::ifstream in(dir / "autostart" / "quilo.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/my apps/quilo\" --hidden\n"), std::string::npos) << text.str();
  ASSERT_TRUE(disable_autostart(dirs));
  EXPECT_FALSE(autostart_enabled(dirs));
}

TEST(AppHandleTest, EventsReachWindowsAndListenersAndStartUrlsNeedExactArguments) {
  std::vector<Json> lines;
  HeadlessBackend backend([&](const Json& l) { lines.push_back(l); });
  auto app =
      std::make_shared<AppHandle>(backend, AppConfig{"/d", {}, "0.3.4", {"quilo", "QuiloLink://x"}}, nullptr);
  Json heard;
  auto id = app->listen("deep-link://new-url", [&](const Json& p) { heard = p; });
  app->emit_named("deep-link://new-url", Json::array({"quilolink://a"}));
  EXPECT_EQ(heard, Json::array({"quilolink://a"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"event":"deep-link://new-url","payload":["quilolink://a"]})");
  app->unlisten(id);
  app->emit_named("deep-link://new-url", Json(1));
  EXPECT_EQ(heard, Json::array({"quilolink://a"}));

  // Handed on in the link's text form, whose scheme is lower case.
  EXPECT_EQ(app->start_urls(), (std::vector<std::string>{"quilolink://x"}));
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    Args urls;
  } cases[] = {
      {{"quilo", "quilolink://x", "--hidden"}, {"quilolink://x"}},  // a start at login may bring a link
      {{"quilo", "--hidden", "quilolink://x"}, {"quilolink://x"}},
      {{"quilo", "quilolink://x", "paper.pdf"}, {}},  // a file beside the link: no link start
      {{"quilo", "quilolink://x", "quilolink://y"}, {}},
      {{"quilo", "quilolink://x", "--Hidden"}, {}},
      {{"quilo", "--hidden"}, {}},
      {{"quilo", "quilolink:/x"}, {}},
      {{"quilo"}, {}},
  };
  for (const auto& c : cases) {
    auto handle = std::make_shared<AppHandle>(backend, AppConfig{"/d", {}, "", c.args}, nullptr);
    EXPECT_EQ(handle->start_urls(), c.urls) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_FALSE(is_deep_link("quilolink:/x"));

  EXPECT_FALSE(backend.window_visible("main"));
  show_main_window(*app);
  EXPECT_TRUE(backend.window_visible("main"));
  EXPECT_THROW(app->runtime(), quilo::Panic);
}

TEST(HeadlessBackendTest, RunReturnsTheFirstExitCode) {
  HeadlessBackend backend;
  std::thread t([&] {
    backend.request_exit(3);
    backend.request_exit(0);
  });
  EXPECT_EQ(backend.run(), 3);
  t.join();
}

}  // namespace
}  // namespace quilo::shell
