#pragma once
// Calls the source commands through the dispatcher, as the interface does, with a signed-in
// profile's library in a folder of its own, a shell whose dialogs answer what the test
// scripts, and a fake of the intake and the other services around the commands.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "commands/commands.hpp"
#include "commands/source_commands/services.hpp"
#include "quilo/base/fs.hpp"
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

namespace fs = std::filesystem;
using cmd::source_commands::AddedFile;
using cmd::source_commands::SourceServices;

// One call's answer: a resolved value or a rejection.
struct Answer {
  bool ok = false;
  ipc::Response value;
  Json rejection;

  const Json& json() const { return std::get<Json>(value); }
  const ipc::Bytes& bytes() const { return std::get<ipc::Bytes>(value); }
  std::string kind() const { return rejection.is_object() ? rejection.value("kind", "") : ""; }
  std::string message() const {
    if (rejection.is_object()) return rejection.value("message", "");
    return rejection.is_string() ? rejection.get<std::string>() : rejection.dump();
  }
};

// What the commands asked of the services, and the answers the test sets.
class FakeServices : public SourceServices {
 public:
  struct Started {
    std::string id;
    bool restart;
    int slot_class;
  };

  // The intake's add as far as the commands rely on it: a PDF by its signature, text by
  // its name, anything else refused; the same content answers the source that has it.
  [[nodiscard]] core::Result<AddedFile> add_file_source(const core::Db& db, const fs::path& path) override {
    {
      std::lock_guard lock(mutex_);
      ++adds_;
    }
    if (!path.has_filename())
      return std::unexpected(core::CoreError::invalid(fmt::format("{} has no file name", path.string())));
    auto bytes = base::read_file(path);
    if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
    std::string name = path.filename().string();
    auto head = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                          std::min<std::size_t>(bytes->size(), 262144));
    std::string kind = QUILO_TRY(source_kind_for_file(name, head));
    std::string hash = base::to_hex(base::sha256(*bytes));
    auto found = QUILO_TRY(core::find_source_by(db, "s.file_hash", hash));
    if (found) {
      bool restored = QUILO_TRY(core::restore_source(db, found->id));
      return AddedFile{QUILO_TRY(core::source_by_id(db, found->id)), !restored};
    }
    std::string id = base::new_uuid_v7();
    fs::create_directories(db.dir() / "sources" / id);
    if (auto w = base::write_atomic(db.dir() / "sources" / id / name, *bytes); !w)
      return std::unexpected(core::CoreError::from_io(w.error()));
    std::string file_path = "sources/" + id + "/" + name;
    QUILO_TRY_VOID(core::insert_file_source(db, {id, kind, name, file_path, hash, "import"}));
    return AddedFile{QUILO_TRY(core::source_by_id(db, id)), false};
  }
  [[nodiscard]] core::Result<std::string> source_kind_for_file(std::string_view name,
                                                               std::span<const std::uint8_t> head) override {
    std::string_view text(reinterpret_cast<const char*>(head.data()),
                          std::min<std::size_t>(head.size(), 1024));
    if (text.find("%PDF-") != std::string_view::npos) return std::string("pdf");
    if (name.ends_with(".pdf"))
      return std::unexpected(core::CoreError::invalid(fmt::format("{} is not a PDF", name)));
    if (name.ends_with(".txt") || name.ends_with(".md")) return std::string("text");
    return std::unexpected(core::CoreError::invalid(
        fmt::format("Quilo can't add {}: only PDF, Word, PowerPoint, OpenDocument, RTF, text (.txt) and "
                    "Markdown (.md) files",
                    name)));
  }
  void start_source(const core::Db&, const core::Source& source, bool restart, int slot_class) override {
    std::lock_guard lock(mutex_);
    started_.push_back({source.id, restart, slot_class});
  }
  void cancel_source_job(std::string_view id) override {
    std::lock_guard lock(mutex_);
    cancelled_.emplace_back(id);
  }
  void prioritize_source_job(std::string_view id) override {
    std::lock_guard lock(mutex_);
    prioritized_.emplace_back(id);
  }
  [[nodiscard]] core::Result<void> collect_pending_sources(const core::Db&) override {
    std::lock_guard lock(mutex_);
    ++collects_;
    if (collect_fails_) return std::unexpected(core::CoreError::database(1, "the queue broke"));
    return {};
  }
  bool embedding_model_downloaded() const override {
    std::lock_guard lock(mutex_);
    return downloaded_;
  }
  void start_embedding_catch_up(const core::Db&) override {
    std::lock_guard lock(mutex_);
    ++catch_ups_;
  }
  void refresh_library_profile_later() override {
    std::lock_guard lock(mutex_);
    ++refreshes_;
  }

  void set_downloaded(bool value) {
    std::lock_guard lock(mutex_);
    downloaded_ = value;
  }
  void set_collect_fails(bool value) {
    std::lock_guard lock(mutex_);
    collect_fails_ = value;
  }
  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<std::string> prioritized() const {
    std::lock_guard lock(mutex_);
    return prioritized_;
  }
  int collects() const {
    std::lock_guard lock(mutex_);
    return collects_;
  }
  int catch_ups() const {
    std::lock_guard lock(mutex_);
    return catch_ups_;
  }
  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  int adds() const {
    std::lock_guard lock(mutex_);
    return adds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Started> started_;
  std::vector<std::string> cancelled_;
  std::vector<std::string> prioritized_;
  int collects_ = 0;
  int catch_ups_ = 0;
  int refreshes_ = 0;
  int adds_ = 0;
  bool downloaded_ = false;
  bool collect_fails_ = false;
};

// The headless shell, with the dialog's answer set by the test and its requests recorded.
class ScriptedShell : public shell::HeadlessBackend {
 public:
  shell::DialogAnswer dialog(const shell::DialogRequest& request) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    return answer_;
  }
  void answer(shell::DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<shell::DialogRequest> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  shell::DialogAnswer answer_;
  std::vector<shell::DialogRequest> asked_;
};

class SourceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(QUILO_TEST_TMP) / ("srccmd-" + std::to_string(platform::process_id()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runtime_ = std::move(*rt::Runtime::build());
    app_ = std::make_shared<shell::AppHandle>(shell_, shell::AppConfig{dir_, {}, "0.3.4", {"quilo"}},
                                              runtime_.get());
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    app_->manage(state_);
    services_ = std::make_shared<FakeServices>();
    app_->manage<SourceServices>(services_);
    dispatcher_ = std::make_unique<ipc::Dispatcher>(cmd::build_command_table(), runtime_->executor());
  }
  void TearDown() override {
    dispatcher_.reset();
    runtime_.reset();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  void sign_in() {
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
  }
  core::Db db() {
    auto opened = open_library_db(*state_);
    EXPECT_TRUE(opened) << opened.error().display();
    return *opened;
  }

  Answer call(std::string command, ipc::Payload payload) {
    struct Box {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    struct Responder : ipc::Responder {
      std::shared_ptr<Box> box;
      explicit Responder(std::shared_ptr<Box> b) : box(std::move(b)) {}
      void resolve(ipc::Response v) override { put(Answer{true, std::move(v), nullptr}); }
      void reject(ipc::Rejection v) override { put(Answer{false, {}, std::move(v)}); }
      void put(Answer a) {
        std::lock_guard lock(box->m);
        box->answer = std::move(a);
        box->cv.notify_all();
      }
    };
    auto box = std::make_shared<Box>();
    EXPECT_TRUE(dispatcher_->invoke(ipc::InvokeRequest{
        std::move(command), std::move(payload), app_->call_context(), std::make_unique<Responder>(box)}));
    std::unique_lock lock(box->m);
    if (!box->cv.wait_for(lock, std::chrono::seconds(30), [&] { return box->answer.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return Answer{false, {}, "no answer"};
    }
    return *box->answer;
  }
  Answer call(std::string command, Json args = Json::object()) {
    return call(std::move(command), ipc::Payload(std::move(args)));
  }

  // A live source row with a stored copy below the library folder.
  std::string add_stored(std::string_view name, std::string_view content, std::string_view kind = "pdf") {
    core::Db library = db();
    std::string id = base::new_uuid_v7();
    fs::create_directories(library.dir() / "sources" / id);
    EXPECT_TRUE(base::write_atomic(library.dir() / "sources" / id / name, content));
    std::string file_path = "sources/" + id + "/" + std::string(name);
    std::string hash = base::to_hex(base::sha256(std::string(content) + id));
    EXPECT_TRUE(core::insert_file_source(library, {id, kind, name, file_path, hash, "import"}));
    return id;
  }
  void exec(std::string_view sql) {
    auto done = db().with_writer([&](core::sql::Connection& conn) { return conn.exec(sql); });
    ASSERT_TRUE(done) << done.error().display();
  }

  fs::path dir_;
  ScriptedShell shell_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<shell::AppHandle> app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeServices> services_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

}  // namespace quilo::desktop::testing
