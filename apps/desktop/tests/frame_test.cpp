// The frame of library commands: the work runs on the blocking pool with the signed-in
// profile's library, and every way it can end becomes a value or the command error record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "quilo/base/error.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop::cmd::library {
namespace {
namespace fs = std::filesystem;

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(QUILO_TEST_TMP) / ("frame-" + std::to_string(platform::process_id()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    runtime_ = std::move(*rt::Runtime::build());
  }
  void TearDown() override {
    runtime_.reset();
    fs::remove_all(dir_);
  }
  void sign_in() {
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
  }
  template <class F>
  auto run(F work) {
    return runtime_->block_on(with_library_blocking(*runtime_, state_, std::move(work)));
  }

  fs::path dir_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(FrameTest, WithoutASignedInProfileTheWorkDoesNotRun) {
  bool ran = false;
  auto r = run([&](core::Db&) {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ipc::CommandError{"not_found", "not found: signed-in profile"}));
}

TEST_F(FrameTest, TheWorkGetsTheLibraryAndItsResultOrErrorIsTheAnswer) {
  sign_in();
  auto value = run([](core::Db& db) -> core::Result<std::string> { return db.dir().filename().string(); });
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_FALSE(value->empty());

  // An unreadable core error keeps its sentence without a prefix; the others keep theirs.
  auto unreadable = run([](core::Db&) -> core::Result<int> {
    return std::unexpected(core::CoreError::unreadable("The file is not a PDF."));
  });
  EXPECT_EQ(unreadable.error(), (ipc::CommandError{"unreadable", "The file is not a PDF."}));
  auto missing = run([](core::Db&) -> core::Result<void> {
    return std::unexpected(core::CoreError::not_found("source 7"));
  });
  EXPECT_EQ(missing.error(), (ipc::CommandError{"not_found", "not found: source 7"}));
  // A command error built by the work is delivered as built.
  auto own =
      run([](core::Db&) -> ipc::CmdResult<int> { return std::unexpected(ipc::CommandError::io("gone")); });
  EXPECT_EQ(own.error(), ipc::CommandError::io("gone"));
}

TEST_F(FrameTest, AWorkThatPanicsIsAnInternalErrorAndTheNextCallWorks) {
  sign_in();
  auto r = run([](core::Db&) -> int { quilo::panic("the page table is broken"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "internal");
  EXPECT_TRUE(r.error().message.starts_with("task ")) << r.error().message;
  EXPECT_NE(r.error().message.find("panicked"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("the page table is broken"), std::string::npos);
  auto again = run([](core::Db&) { return 2; });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);
}

}  // namespace
}  // namespace quilo::desktop::cmd::library

namespace quilo::desktop::cmd::library {
namespace {

// How command bodies call the frame: from a coroutine, with the closure and the state's copy
// made inside the co_await expression.
asio::awaitable<ipc::CmdResult<int>> body(rt::Runtime& runtime, std::shared_ptr<AppState> state, int n) {
  co_return co_await with_library_blocking(runtime, state, [n](core::Db&) { return n + 1; });
}

TEST_F(FrameTest, ACommandBodyAwaitsTheFrameDirectly) {
  sign_in();
  for (int i = 0; i < 3; ++i) {
    auto r = runtime_->block_on(body(*runtime_, state_, i));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, i + 1);
  }
  EXPECT_EQ(state_.use_count(), 1) << "the frame keeps no copy of the state once it answered";
}

}  // namespace
}  // namespace quilo::desktop::cmd::library
