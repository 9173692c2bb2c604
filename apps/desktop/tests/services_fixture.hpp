#pragma once
// An application on the headless shell with a running runtime, and a dispatcher that waits
// for every answer, synchronous or not.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "commands/commands.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop::testing {

inline std::filesystem::path scratch_folder(const std::string& group) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path p =
      std::filesystem::path(QUILO_TEST_TMP) / group /
      (std::to_string(platform::process_id()) + "-" + info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_folder("desktop-services");
    runtime_ = std::move(*rt::Runtime::build());
    app_ = std::make_shared<shell::AppHandle>(backend_, shell::AppConfig{dir_, {}, "0.3.4", {"quilo"}},
                                              runtime_.get());
    dispatcher_ = std::make_unique<ipc::Dispatcher>(cmd::build_command_table(), runtime_->executor());
  }
  void TearDown() override {
    dispatcher_.reset();
    app_.reset();
    runtime_.reset();
  }

  // {"ok": value} or {"err": rejection}, once the command answered (at most 30 s).
  Json call(const std::string& name, Json args = Json::object()) {
    struct R : ipc::Responder {
      std::promise<Json> done;
      void resolve(ipc::Response v) override {
        auto* json = std::get_if<Json>(&v);
        done.set_value(Json{{"ok", json ? *json : Json("bytes")}});
      }
      void reject(ipc::Rejection v) override { done.set_value(Json{{"err", v}}); }
    };
    auto responder = std::make_unique<R>();
    auto answer = responder->done.get_future();
    EXPECT_TRUE(dispatcher_->invoke(
        ipc::InvokeRequest{name, std::move(args), app_->call_context(), std::move(responder)}));
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return Json();
    }
    return answer.get();
  }

  // The events the shell sent, by name.
  std::vector<Json> events(std::string_view name) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    std::vector<Json> out;
    for (const auto& l : lines_)
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    return out;
  }
  void clear_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.clear();
  }

  std::mutex lines_mutex_;
  std::vector<Json> lines_;
  shell::HeadlessBackend backend_{[this](const Json& l) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.push_back(l);
  }};
  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<shell::AppHandle> app_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace quilo::desktop::testing
