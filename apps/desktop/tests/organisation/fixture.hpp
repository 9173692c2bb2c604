#pragma once
// The organisation and home commands driven through the invoke dispatcher, as the interface
// calls them: a data folder of its own per test, a signed-in profile (or none), the headless
// shell's application handle with the application state and the group's services registered,
// and a call that waits for the answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "app/state.hpp"
#include "commands/commands.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop::testing {

namespace org = cmd::organisation_commands;

// What the dispatcher answered: the value, or the rejection (a command error record, or the
// dispatcher's own text for an argument it could not read).
struct Reply {
  bool ok = false;
  Json value;
  std::string kind() const { return value.is_object() ? value.value("kind", "") : ""; }
  std::string message() const {
    if (value.is_object()) return value.value("message", "");
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
};

// The headless shell with the picker's answer set by the test (none: the user cancels).
class PickingBackend : public shell::HeadlessBackend {
 public:
  shell::DialogAnswer dialog(const shell::DialogRequest& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    titles.push_back(request.title);
    return answer;
  }
  shell::DialogAnswer answer;
  std::vector<std::string> titles;

 private:
  std::mutex mutex_;
};

class OrganisationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(QUILO_TEST_TMP) /
           ("org-" + std::to_string(platform::process_id()) + "-" + info->test_suite_name() + "." +
            info->name() + "." + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    services_ = std::make_shared<org::OrganisationServices>();
    services_->model_id = "test-model";
    runtime_ = std::move(*rt::Runtime::build());
    app_ = std::make_shared<shell::AppHandle>(backend_, shell::AppConfig{dir_, std::nullopt, "0.3.4", {}},
                                              runtime_.get());
    app_->manage(state_);
    app_->manage(services_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(cmd::build_command_table(), runtime_->executor());
  }
  void TearDown() override {
    dispatcher_.reset();
    app_.reset();
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void sign_in() {
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
  }
  // The signed-in profile's library, opened as the commands open it.
  core::Db db() {
    auto opened = open_library_db(*state_);
    EXPECT_TRUE(opened) << opened.error().display();
    return *opened;
  }

  Reply call(std::string_view command, Json args = Json::object()) {
    struct Capture : ipc::Responder {
      std::shared_ptr<std::promise<Reply>> done;
      void resolve(ipc::Response r) override {
        done->set_value(Reply{true, std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json("<bytes>")});
      }
      void reject(ipc::Rejection r) override { done->set_value(Reply{false, std::move(r)}); }
    };
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    auto capture = std::make_unique<Capture>();
    capture->done = done;
    bool known = dispatcher_->invoke(
        ipc::InvokeRequest{std::string(command), std::move(args), app_->call_context(), std::move(capture)});
    EXPECT_TRUE(known) << command;
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return {};
    }
    return answer.get();
  }
  // A call that must succeed; its value.
  Json ok(std::string_view command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    return r.value;
  }

  // A source row of the given kind; answers its id.
  std::string add_source(std::string_view title = "A paper", std::string_view kind = "pdf") {
    std::string id = base::new_uuid_v7();
    std::string path = "sources/" + id + "/paper.pdf";
    std::string hash = "hash-" + id;
    auto r = core::insert_file_source(db(), {id, kind, title, path, hash, "import"});
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  void exec(std::string_view sql) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }
  template <class T, class... A>
  [[nodiscard]] std::optional<T> value(std::string_view sql, const A&... args) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.query_value<T>(sql, args...); });
    EXPECT_TRUE(r) << r.error().display() << " in " << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t count(std::string_view sql) { return value<std::int64_t>(sql).value_or(-1); }

  std::filesystem::path dir_;
  PickingBackend backend_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<org::OrganisationServices> services_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<shell::AppHandle> app_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// The message of a core error as the interface receives it.
inline Json command_error(std::string_view kind, std::string_view message) {
  return Json{{"kind", kind}, {"message", message}};
}

}  // namespace quilo::desktop::testing
