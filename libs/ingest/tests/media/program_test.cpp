// The outside-program runner: output, exit codes, time-outs and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quilo/ingest/media/program.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "media-program" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

Cancellable<ProgramOutput> shell(const std::string& script, const CancelProbe& cancelled = {},
                                 std::chrono::nanoseconds timeout = 30s) {
  return run_external_program("/bin/sh", {"-c", script}, cancelled, timeout);
}

// Whether the process is gone (or a zombie its new parent has not reaped yet).
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool ends_within(int pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until && !process_ended(pid)) std::this_thread::sleep_for(10ms);
  return process_ended(pid);
}

int read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProgramRunnerTest, OutputAndExitStatusOfProgramsThatEndByThemselves) {
  struct Case {
    const char* script;
    std::string out, err;
    bool success;
  } cases[] = {
      {"exit 0", "", "", true},
      {"printf 'out\\n'; printf 'err' >&2; exit 2", "out\n", "err", false},
      // A cut-short sequence and a stray continuation byte each read as one U+FFFD.
      {"printf 'a\\303\\n'; printf '\\200b' >&2", "a\uFFFD\n", "\uFFFDb", true},
      {"cat; echo done", "done\n", "", true},  // standard input is empty
  };
  for (const auto& c : cases) {
    auto r = shell(c.script);
    ASSERT_TRUE(r) << c.script << ": " << r.error().display();
    ASSERT_TRUE(*r) << c.script;
    EXPECT_EQ((*r)->stdout_text, c.out) << c.script;
    EXPECT_EQ((*r)->stderr_text, c.err) << c.script;
    EXPECT_EQ((*r)->success, c.success) << c.script;
  }
}

TEST(ProgramRunnerTest, AProgramThatDoesNotExistIsAnIoErrorAtOnce) {
  auto r = run_external_program(scratch("missing") / "yt-dlp", {}, {}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Io);
  EXPECT_EQ(r.error().io, std::errc::no_such_file_or_directory);
}

TEST(ProgramRunnerTest, AHangingProgramIsKilledWithItsChildrenAtTheTimeOut) {
  fs::path dir = scratch("timeout");
  auto started = Clock::now();
  auto r = shell("sleep 60 & echo $! > " + (dir / "child").string() + "; wait", {}, 400ms);
  auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Invalid);
  EXPECT_EQ(r.error().display(), "invalid input: YouTube took too long to answer; try again later.");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  int child = read_pid(dir / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_within(child, 5s));
}

TEST(ProgramRunnerTest, CancellationEndsTheProgramAndItsChildren) {
  fs::path dir = scratch("cancel");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto started = Clock::now();
  auto r = shell(
      "sleep 60 & echo $! > " + (dir / "child").string() + "; wait", [&] { return cancel.load(); }, 60s);
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // cancelled, not the time-out
  EXPECT_LT(Clock::now() - started, 5s);
  int child = read_pid(dir / "child");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ends_within(child, 5s));
}

TEST(ProgramRunnerTest, ACancellationSeenOnlyAfterTheTimeOutKillStillCountsAsCancelled) {
  int asked = 0;
  auto r = shell(
      "sleep 60", [&] { return ++asked >= 2; }, 0ns);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quilo::ingest::media
