#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "quilo/base/error.hpp"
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

TEST(SingleInstanceTest, LaterStartHandsOverItsArgumentsAndWorkingFolder) {
  fs::path dir = scratch("single");
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  auto first = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcome, InstanceLock::Outcome::Primary);

  // Before the holder listens, a later start cannot hand over: the folder is locked.
  auto early = InstanceLock::acquire(dir / "data", {{"quilo", "x"}, "/tmp"});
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
  auto second =
      InstanceLock::acquire(dir / "data", {{"quilo", "quilolink://notes#x", "ü \"q\""}, "/work dir"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, InstanceLock::Outcome::Forwarded);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"quilo", "quilolink://notes#x", "ü \"q\""}));
    EXPECT_EQ(got[0].cwd, "/work dir");
  }
  // A tool that never hands over sees the folder locked.
  auto tool = InstanceLock::acquire(dir / "data", {{"quilo-invoke"}, "/"}, false);
  EXPECT_EQ(tool->outcome, InstanceLock::Outcome::Locked);

  // Releasing the lock lets the next start be the primary, even with a stale socket file.
  first->lock.reset();
  auto next = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->outcome, InstanceLock::Outcome::Primary);
  EXPECT_TRUE(next->lock->listen([](SecondStart) {}));
}

// Runs `body` in a child process under another user id; its exit code.
int as_other_user(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(SingleInstanceTest, AnotherUserCannotHandOverArguments) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
  fs::path dir = scratch("peer");
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  auto first = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"});
  ASSERT_TRUE(first && first->outcome == InstanceLock::Outcome::Primary);
  std::atomic<int> handed{0};
  ASSERT_TRUE(first->lock->listen([&](SecondStart) { ++handed; }));
  // Even when the socket and its folder let others in, the listener takes nothing from them.
  fs::path socket = instance_socket_path(dir / "data");
  ::chmod(socket.c_str(), 0777);
  ::chmod((dir / "run").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  int code = as_other_user([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
    std::string msg = "{\"args\":[\"quilo\",\"quilolink://x\"],\"cwd\":\"/\"}\n";
    // The listener may close the connection before the message is sent.
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return 1;
    char reply[16] = {};
    ssize_t n = ::recv(fd, reply, sizeof(reply) - 1, 0);
    return n > 0 && std::string_view(reply).starts_with("ok") ? 0 : 1;
  });
  EXPECT_EQ(code, 1) << "the other user's message was not taken";
  EXPECT_EQ(handed.load(), 0);
}

TEST(SingleInstanceTest, ASocketFolderOthersCanWriteToIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  fs::path dir = scratch("shared-tmp");
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old_runtime ? old_runtime : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir.c_str(), 1);
  // Another user got there first with a folder of the name this user's sockets go in.
  fs::path planted = dir / fmt::format("quilo-{}", ::getuid());
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ::chmod(planted.c_str(), 0777);
  EXPECT_EQ(instance_socket_path(dir / "data").parent_path(), planted);

  auto first = InstanceLock::acquire(dir / "data", {{"quilo"}, "/"});
  ASSERT_TRUE(first && first->outcome == InstanceLock::Outcome::Primary);
  EXPECT_FALSE(first->lock->listen([](SecondStart) {}));
  auto second = InstanceLock::acquire(dir / "data", {{"quilo", "quilolink://x"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, InstanceLock::Outcome::Locked) << "nothing is handed to a socket in that folder";

  // A folder this user makes itself is private.
  fs::remove_all(planted);
  fs::path own = instance_socket_path(dir / "data").parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("TMPDIR");
  if (!saved.empty()) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SingleInstanceTest, SocketNamesDifferPerDataFolder) {
  setenv("XDG_RUNTIME_DIR", scratch("sock").c_str(), 1);
  EXPECT_NE(instance_socket_path("/a/data"), instance_socket_path("/b/data"));
  EXPECT_EQ(instance_socket_path("/a/data"), instance_socket_path("/a/data"));
}

TEST(AutostartTest, EntryStartsTheProgramHidden) {
  fs::path dir = scratch("autostart");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(enable_autostart("/opt/my apps/quilo"));
  EXPECT_TRUE(autostart_enabled());
  std::ifstream in(dir / "autostart" / "quilo.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Exec=\"/opt/my apps/quilo\" --hidden\n"), std::string::npos) << text.str();
  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(autostart_enabled());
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
  auto two = std::make_shared<AppHandle>(
      backend, AppConfig{"/d", {}, "", {"quilo", "quilolink://x", "--hidden"}}, nullptr);
  EXPECT_TRUE(two->start_urls().empty());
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
