// Programs run in their own process group with captured output, against the real system.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "quilo/platform/captured_child.hpp"

namespace quilo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "platform-captured" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Runs the child to its end the way the runner does.
ExitStatus run_to_end(CapturedChild& child) {
  while (true) {
    auto done = child.ended();
    EXPECT_TRUE(done);
    if (!done || *done) break;
    child.read_output(50ms);
  }
  auto status = child.finish(2s);
  EXPECT_TRUE(status);
  return status.value_or(ExitStatus{});
}

// A process that no longer runs: gone, or a zombie nobody reaped yet.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return process_ended(pid);
}

TEST(CapturedChildTest, BothStreamsAreReadWhileTheChildFillsThem) {
  // Each stream carries far more than a pipe holds, written alternately: a reader that waits
  // on one pipe alone would block the child for ever.
  auto child =
      CapturedChild::start({{"sh", "-c",
                             "i=0; while [ $i -lt 4000 ]; do "
                             "printf '%0250d\\n' $i; printf '%0250d\\n' $i >&2; i=$((i+1)); done; exit 3"}});
  ASSERT_TRUE(child) << child.error().message();
  ExitStatus status = run_to_end(*child);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(child->output().size(), 4000u * 251);
  EXPECT_EQ(child->errors().size(), 4000u * 251);
  EXPECT_EQ(child->output().substr(0, 251), std::string(249, '0') + "0\n");
  EXPECT_FALSE(child->output_cut());
}

TEST(CapturedChildTest, StandardInputIsEmptyAndOutputIsCappedButDrained) {
  CapturedOptions options{{"sh", "-c", "cat; head -c 300000 /dev/zero; echo tail >&2"}};
  options.output_cap = 1000;
  auto child = CapturedChild::start(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(run_to_end(*child).code, 0);
  EXPECT_EQ(child->output(), std::string(1000, '\0'));
  EXPECT_TRUE(child->output_cut());
  EXPECT_EQ(child->errors(), "tail\n");
  EXPECT_FALSE(child->errors_cut());
}

TEST(CapturedChildTest, ProgramsThatCannotStartFailAtOnce) {
  fs::path dir = scratch("start");
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::errc error;
  } cases[] = {
      {"quilo-no-such-program", std::errc::no_such_file_or_directory},
      {(dir / "missing").string(), std::errc::no_such_file_or_directory},
      {(dir / "not-executable").string(), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    auto child = CapturedChild::start({{c.program}});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

TEST(CapturedChildTest, KillingTheGroupEndsTheChildAndWhatItStarted) {
  // The shell ignores the polite request and starts a grandchild that would outlive it.
  auto child = CapturedChild::start({{"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}});
  ASSERT_TRUE(child);
  int grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    child->read_output(50ms);
    if (child->output().find('\n') != std::string::npos) grandchild = std::stoi(child->output());
  }
  ASSERT_GT(grandchild, 0);
  int pid = child->id();
  auto started = std::chrono::steady_clock::now();
  ExitStatus status = child->kill_group(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(process_ended(pid));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(CapturedChildTest, AGrandchildLeftBehindDoesNotKeepTheOutputOpen) {
  // The child exits at once; its grandchild still holds the pipes. Finishing ends the rest
  // of the group, so the pipes close and the call returns promptly.
  auto child = CapturedChild::start({{"sh", "-c", "sleep 60 & echo started; exit 0"}});
  ASSERT_TRUE(child);
  auto started = std::chrono::steady_clock::now();
  ExitStatus status = run_to_end(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(child->output(), "started\n");
}

TEST(CapturedChildTest, TheChildDiesWithTheThreadThatStartedIt) {
  std::optional<CapturedChild> child;
  std::thread([&] {
    auto started = CapturedChild::start({{"sleep", "60"}});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && !child->ended().value_or(true))
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child->ended().value_or(false));
  auto status = child->finish(1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace quilo::platform
