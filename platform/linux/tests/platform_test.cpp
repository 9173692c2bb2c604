// The platform layer against the real system: files, processes, signals, sockets, fonts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "quilo/platform/crash.hpp"
#include "quilo/platform/desktop.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/platform/fonts.hpp"
#include "quilo/platform/local_socket.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/platform/testing.hpp"
#include "quilo/platform/thread.hpp"

namespace quilo::platform {
namespace {
namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "platform" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UserDirsTest, FollowTheBaseDirectoryRules) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Env env;
    UserDirs want;
  } cases[] = {
      {{{"HOME", "/home/a"}}, {"/home/a", "/home/a/.local/share", "/home/a/.config", std::nullopt, "/tmp"}},
      {{{"HOME", "/home/a"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_RUNTIME_DIR", "/run/user/7"},
        {"TMPDIR", "/var/tmp"}},
       {"/home/a", "/d", "/c", fs::path("/run/user/7"), "/var/tmp"}},
      // Relative and empty values count as unset.
      {{{"HOME", "/home/a"},
        {"XDG_DATA_HOME", "relative"},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"}},
       {"/home/a", "/home/a/.local/share", "/home/a/.config", std::nullopt, "/tmp"}},
  };
  for (const auto& c : cases) {
    UserDirs got = resolve_user_dirs([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got.home, c.want.home);
    EXPECT_EQ(got.data_home, c.want.data_home);
    EXPECT_EQ(got.config_home, c.want.config_home);
    EXPECT_EQ(got.runtime_dir, c.want.runtime_dir);
    EXPECT_EQ(got.temp, c.want.temp);
  }
  // Without HOME the account's home folder stands in: always an absolute path.
  UserDirs bare = resolve_user_dirs([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_TRUE(bare.home.is_absolute()) << bare.home;
  EXPECT_EQ(bare.config_home, bare.home / ".config");
}

TEST(FileTest, CreateNewRefusesAnExistingFileAndReadsAreBounded) {
  fs::path dir = scratch("files");
  {
    auto f = File::open(dir / "a", File::Mode::CreateNew);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("hello"));
    ASSERT_TRUE(f->sync());
    ASSERT_TRUE(f->close());
  }
  auto again = File::open(dir / "a", File::Mode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(dir / "a"), "hello");

  auto whole = read_regular_file(dir / "a", 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), "hello");
  EXPECT_EQ(read_regular_file(dir / "a", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir, 100).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file(dir / "missing", 100).error(), std::errc::no_such_file_or_directory);

  auto truncated = File::open(dir / "a", File::Mode::CreateOrTruncate);
  ASSERT_TRUE(truncated);
  ASSERT_TRUE(truncated->write_all("x"));
  ASSERT_TRUE(truncated->close());
  EXPECT_EQ(slurp(dir / "a"), "x");
}

TEST(FileTest, AppendKeepsWhatIsThereAndSeekRewindsReads) {
  fs::path dir = scratch("append");
  // A missing file is created, with no more permission than asked for.
  for (const char* text : {"hello ", "world"}) {
    auto f = File::open(dir / "a", File::Mode::CreateOrAppend, 0600);
    ASSERT_TRUE(f) << f.error();
    // Every write goes to the end, wherever the offset was moved.
    ASSERT_TRUE(f->seek(0));
    ASSERT_TRUE(f->write_all(text));
    ASSERT_TRUE(f->close());
  }
  EXPECT_EQ(slurp(dir / "a"), "hello world");
  EXPECT_EQ(fs::status(dir / "a").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  auto f = File::open(dir / "a", File::Mode::Read);
  ASSERT_TRUE(f);
  auto read_rest = [&] {
    std::string out;
    std::uint8_t buffer[4];
    for (;;) {
      auto got = f->read(buffer);
      if (!got || *got == 0) return out;
      out.append(reinterpret_cast<const char*>(buffer), *got);
    }
  };
  EXPECT_EQ(read_rest(), "hello world");
  ASSERT_TRUE(f->seek(6));
  EXPECT_EQ(read_rest(), "world");
  ASSERT_TRUE(f->seek(0));
  EXPECT_EQ(read_rest(), "hello world") << "a body sent again starts from its first byte";
  ASSERT_TRUE(f->seek(100));
  EXPECT_EQ(read_rest(), "");
  EXPECT_EQ(f->seek(std::numeric_limits<std::uint64_t>::max()).error(), std::errc::invalid_argument);
  ASSERT_TRUE(f->seek(0));
  EXPECT_EQ(read_rest(), "hello world") << "a refused seek leaves the offset alone";

  // Seeking is refused where the system cannot move back, as in a pipe.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Opened while its writing end is open, so that the open does not wait for a writer.
  auto pipe = File::open(fs::path("/proc/self/fd") / std::to_string(ends[0]), File::Mode::Read);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_EQ(pipe->seek(0).error(), std::errc::invalid_seek);
}

TEST(ProcessTest, SpawnPassesInputEnvironmentAndReportsHowTheChildEnded) {
  fs::path dir = scratch("spawn");
  ::setenv("QUILO_PLATFORM_TEST_DROP", "kept?", 1);
  auto child =
      spawn({{"sh", "-c", "cat; echo \"$QUILO_PLATFORM_TEST_SET-${QUILO_PLATFORM_TEST_DROP-unset}\"; exit 7"},
             {{"QUILO_PLATFORM_TEST_SET", "set"}, {"QUILO_PLATFORM_TEST_DROP", std::nullopt}},
             dir / "out.txt",
             "line in\n"});
  ::unsetenv("QUILO_PLATFORM_TEST_DROP");
  ASSERT_TRUE(child) << child.error().message();
  ExitStatus status = child->wait();
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(slurp(dir / "out.txt"), "line in\nset-unset\n");

  auto sleeper = spawn({{"sleep", "30"}, {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(sleeper->send(Signal::Terminate));
  status = sleeper->wait();
  EXPECT_FALSE(status.code);
  EXPECT_EQ(signal_from_number(status.signal), Signal::Terminate);
  EXPECT_EQ(status.shell_code(), 128 + signal_number(Signal::Terminate));

  auto missing = spawn({{"quilo-no-such-program"}, {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(launch_detached({"quilo-no-such-program"}));
  EXPECT_TRUE(launch_detached({"true"}));

  auto shell = system_status(std::system("exit 3"));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->code, 3);
}

TEST(ProcessTest, StopSignalsAreHandedOverAndAWakeEndsTheWait) {
  // Blocking signals changes the whole process: in a child of its own.
  ExitStatus by_signal = testing::run_in_child([] {
    StopSignals stop = StopSignals::block();
    std::thread sender([] { send_signal(process_id(), Signal::Interrupt); });
    auto got = stop.wait();
    sender.join();
    return got == Signal::Interrupt ? 0 : 1;
  });
  EXPECT_EQ(by_signal.code, 0);
  ExitStatus by_wake = testing::run_in_child([] {
    StopSignals stop = StopSignals::block();
    std::thread waker([&] { stop.wake(); });
    auto got = stop.wait();
    waker.join();
    return got ? 1 : 0;
  });
  EXPECT_EQ(by_wake.code, 0);
}

TEST(ProcessTest, RandomBytesDiffer) {
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

TEST(CrashTest, NativeCrashLineNamesSignalAndModule) {
  const int segv = signal_number(Signal::SegmentationFault);
  std::string line = native_crash_line(segv, reinterpret_cast<const void*>(&native_crash_line));
  EXPECT_TRUE(line.starts_with("native crash: signal 11 (SIGSEGV")) << line;
  EXPECT_NE(line.find(" in "), std::string::npos) << line;
  EXPECT_NE(line.find(" +0x"), std::string::npos) << line;
  EXPECT_EQ(native_crash_line(signal_number(Signal::BusError), nullptr),
            "native crash: signal 7 (SIGBUS, bus error) at 0x0\n");
}

TEST(CrashTest, HandlerWritesTheLineThenTheSignalEndsTheProcess) {
  fs::path log = scratch("crash") / "native.log";
  ExitStatus status = testing::run_in_child([&] {
    std::FILE* f = std::fopen(log.c_str(), "w");
    if (!f || !install_crash_handler(f) || install_crash_handler(f)) return 1;
    ::raise(signal_number(Signal::Abort));
    return 2;
  });
  EXPECT_EQ(signal_from_number(status.signal), Signal::Abort);
  EXPECT_TRUE(slurp(log).starts_with("native crash: signal 6 (SIGABRT, abort) at 0x")) << slurp(log);
}

TEST(LocalSocketTest, SameUserIsHeardAndStopEndsTheListener) {
  fs::path dir = scratch("socket");
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_TRUE(check_private_folder(dir));
  std::optional<LocalListener> listener;
  {
    auto bound = LocalListener::bind(dir / "s.sock");
    ASSERT_TRUE(bound) << bound.error();
    listener.emplace(std::move(*bound));
  }
  EXPECT_EQ(fs::status(dir / "s.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string heard;
  std::thread server([&] {
    while (auto stream = listener->accept_same_user()) {
      heard += stream->read_line(std::chrono::seconds(5));
      stream->send_all("ok\n");
    }
  });
  {
    auto client = connect_local(dir / "s.sock");
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send_all("hello\n"));
    EXPECT_EQ(client->read_line(std::chrono::seconds(5)), "ok\n");
  }
  listener->stop();
  server.join();
  EXPECT_EQ(heard, "hello\n");
  EXPECT_FALSE(connect_local(dir / "missing.sock"));
  EXPECT_FALSE(LocalListener::bind(dir / std::string(120, 'x')));

  fs::permissions(dir, fs::perms::all);
  EXPECT_FALSE(check_private_folder(dir)) << "others may write into it";
  listener.reset();
  EXPECT_FALSE(fs::exists(dir / "s.sock")) << "the listener removes its socket";
}

TEST(TestingTest, BoundTcpPortRefusesConnectionsWhileItLives) {
  auto connect_to = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  };
  testing::BoundTcpPort a;
  testing::BoundTcpPort b;
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  EXPECT_NE(a.port(), b.port()) << "a bound port is not handed out again";
  EXPECT_EQ(connect_to(a.port()), ECONNREFUSED);
}

TEST(FileLockTest, SecondLockOfTheSameFileIsRefusedUntilTheFirstGoes) {
  fs::path file = scratch("lock") / ".lock";
  auto first = FileLock::try_lock(file);
  ASSERT_TRUE(first && *first);
  auto second = FileLock::try_lock(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = FileLock::try_lock(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  EXPECT_FALSE(FileLock::try_lock(file.parent_path() / "missing" / ".lock"));
}

TEST(ThreadTest, StackSizeNameAndSignalStack) {
  EXPECT_TRUE(on_main_thread());
  constexpr std::size_t kStack = 24 * 1024 * 1024;
  std::size_t stack = 0, signal_stack = 0;
  bool main_there = true;
  std::thread t = start_thread(kStack, [&] {
    stack = current_stack_size();
    main_there = on_main_thread();
    ensure_signal_stack();
    signal_stack = signal_stack_size();
  });
  t.join();
  EXPECT_GE(stack, kStack);
  EXPECT_FALSE(main_there);
  EXPECT_GE(signal_stack, 16u * 1024);
}

TEST(DesktopTest, NotificationSettingsOfKnownDesktops) {
  using Args = std::vector<std::string>;
  struct Case {
    Args desktops;
    std::optional<std::string_view> kde;
    std::optional<Args> want;
  } cases[] = {
      {{"GNOME"}, std::nullopt, Args{"gnome-control-center", "notifications"}},
      {{"ubuntu", "GNOME"}, std::nullopt, Args{"gnome-control-center", "notifications"}},
      {{"KDE"}, "5", Args{"systemsettings5", "kcm_notifications"}},
      {{"KDE"}, "6", Args{"systemsettings", "kcm_notifications"}},
      {{"XFCE"}, std::nullopt, Args{"xfce4-notifyd-config"}},
      {{"X-Cinnamon"}, std::nullopt, Args{"cinnamon-settings", "notifications"}},
      {{"MATE"}, std::nullopt, Args{"mate-notification-properties"}},
      {{"gnome"}, std::nullopt, std::nullopt},  // names are compared exactly
      {{"LXQt"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_settings_command(c.desktops, c.kde), c.want);

  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu::GNOME", 1);
  EXPECT_EQ(current_desktops(), (Args{"ubuntu", "GNOME"}));
  ::unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_TRUE(current_desktops().empty());
}

TEST(Desktop, RevealAsksTheFileManagerWithAnEncodedFileUri) {
  const auto argv = reveal_command("/home/r\u00e9a d/it's [1].pdf");
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[0], "gdbus");
  EXPECT_EQ(argv[8], "org.freedesktop.FileManager1.ShowItems");
  EXPECT_EQ(argv[9], "['file:///home/r%C3%A9a%20d/it%27s%20%5B1%5D.pdf']");
  EXPECT_EQ(argv[10], "");
}

TEST(FontsTest, FontconfigFindsTheInstalledCjkFonts) {
  // The development packages install Noto CJK; each language finds a file that has the
  // character asked for, and the generic family decides between its serif and sans forms.
  struct Case {
    const char* language;
    char32_t covers;
  } cases[] = {{"ja", 0x7269}, {"zh-cn", 0x6B22}, {"zh-tw", 0x8AAA}, {"ko", 0xD55C}};
  for (const auto& c : cases) {
    auto files = find_font_files({c.language, c.covers, "sans-serif", false});
    ASSERT_FALSE(files.empty()) << c.language;
    EXPECT_NE(files[0].filename().string().find("CJK"), std::string::npos) << files[0];
  }
  auto serif = find_font_files({"ja", 0x7269, "serif", false});
  ASSERT_FALSE(serif.empty());
  EXPECT_NE(serif[0].filename().string().find("Serif"), std::string::npos) << serif[0];
  auto bold = find_font_files({"ja", 0x7269, "sans-serif", true});
  ASSERT_FALSE(bold.empty());
  EXPECT_NE(bold[0].filename().string().find("Bold"), std::string::npos) << bold[0];
  // A character no installed font has gives nothing rather than an unrelated font.
  EXPECT_TRUE(find_font_files({"ja", 0x10FFFD, "sans-serif", false}).empty());
  EXPECT_LE(find_font_files({"", 0, "sans-serif", false}, 2).size(), 2u);
}

}  // namespace
}  // namespace quilo::platform
