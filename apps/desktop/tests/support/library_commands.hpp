#pragma once
// A fixture for commands that work on the library: a runtime, the headless shell, the
// application state with a signed-in profile, and the whole command table behind a
// dispatcher; `call` invokes a command by name and waits for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "commands/commands.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop::testing {

class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(QUILO_TEST_TMP) /
           ("library-commands-" + std::to_string(platform::process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    runtime_ = std::move(*rt::Runtime::build());
    app_ = std::make_shared<shell::AppHandle>(backend_, shell::AppConfig{dir_, {}, "0.3.4", {"quilo"}},
                                              runtime_.get());
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    app_->manage(state_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(cmd::build_command_table(), runtime_->executor());
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
  }
  void TearDown() override {
    dispatcher_.reset();
    app_.reset();
    state_.reset();
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A command's answer: {"ok": value} or {"err": rejection} as the interface would receive it,
  // and the bytes of a raw reply (whose "ok" is then "<bytes>").
  struct Reply {
    Json json;
    std::optional<ipc::Bytes> bytes;
  };
  Reply invoke(const std::string& name, Json args) {
    struct Answer : ipc::Responder {
      std::promise<Reply> promise;
      void resolve(ipc::Response v) override {
        if (auto* raw = std::get_if<ipc::Bytes>(&v))
          promise.set_value(Reply{Json{{"ok", "<bytes>"}}, std::move(*raw)});
        else promise.set_value(Reply{Json{{"ok", std::get<Json>(std::move(v))}}, std::nullopt});
      }
      void reject(ipc::Rejection v) override {
        promise.set_value(Reply{Json{{"err", std::move(v)}}, std::nullopt});
      }
    };
    auto answer = std::make_unique<Answer>();
    auto future = answer->promise.get_future();
    EXPECT_TRUE(dispatcher_->invoke(
        ipc::InvokeRequest{name, std::move(args), app_->call_context(), std::move(answer)}));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return Reply{};
    }
    return future.get();
  }
  Json call(const std::string& name, Json args = Json::object()) {
    return invoke(name, std::move(args)).json;
  }
  // The bytes of a raw reply (empty, with a failure, for any other answer).
  ipc::Bytes bytes(const std::string& name, Json args) {
    Reply reply = invoke(name, std::move(args));
    EXPECT_TRUE(reply.bytes.has_value()) << reply.json;
    return reply.bytes.value_or(ipc::Bytes{});
  }

  // The signed-in profile's library, for arranging records and checking them afterwards.
  core::Db db() {
    auto opened = open_library_db(*state_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return std::move(*opened);
  }

  // Runs statements on the library's writer, to arrange what a test needs.
  void sql(const std::string& statement) {
    auto done = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY_VOID(c.exec(statement));
      return {};
    });
    ASSERT_TRUE(done) << statement;
  }

  static Json not_found(const std::string& what) {
    return Json{{"err", {{"kind", "not_found"}, {"message", "not found: " + what}}}};
  }
  static Json invalid(const std::string& what) {
    return Json{{"err", {{"kind", "invalid"}, {"message", "invalid input: " + what}}}};
  }

  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  shell::HeadlessBackend backend_{[](const Json&) {}};
  std::shared_ptr<shell::AppHandle> app_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace quilo::desktop::testing
