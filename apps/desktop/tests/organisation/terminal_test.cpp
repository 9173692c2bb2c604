// The organisation commands from a terminal: quilo-invoke, one call a run, against a data
// folder with a signed-in profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop::testing {
namespace {

namespace fs = std::filesystem;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(QUILO_TEST_TMP) / ("org-terminal-" + std::to_string(platform::process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "data");
    ASSERT_TRUE(core::sign_in_profile(core::profile_path(root_ / "data"), "subject-1", "reader@example.org",
                                      "Reader"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The answer line of one call: {"ok": …} or {"err": …}.
  Json invoke(const std::string& command, const Json& args) {
    platform::SpawnOptions options;
    options.argv = {QUILO_INVOKE_BIN, "--data-dir", (root_ / "data").string(), command, args.dump()};
    options.env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                   {"XDG_CONFIG_HOME", (root_ / "config").string()},
                   {"QUILO_LOG", std::nullopt}};
    fs::path out = root_ / ("out-" + std::to_string(++calls_) + ".txt");
    options.stdout_file = out;
    auto child = platform::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return nullptr;
    }
    child->wait();
    auto text = base::read_file(out);
    if (!text) return nullptr;
    for (auto start = text->find('{'); start != std::string::npos; start = text->find("\n{", start + 1)) {
      Json line = Json::parse(text->substr(start, text->find('\n', start + 1) - start), nullptr, false);
      if (line.is_object() && (line.contains("ok") || line.contains("err"))) return line;
    }
    ADD_FAILURE() << "no answer line in " << *text;
    return nullptr;
  }

  fs::path root_;
  int calls_ = 0;
};

TEST_F(TerminalTest, APersonOrganisesAndSearchesFromATerminal) {
  auto tag = invoke("create_tag", {{"name", "  to   read "}});
  ASSERT_TRUE(tag.contains("ok")) << tag.dump();
  EXPECT_EQ(tag["ok"]["name"], "to read");
  auto folder = invoke("create_folder", {{"name", "Thesis"}});
  ASSERT_TRUE(folder.contains("ok")) << folder.dump();
  EXPECT_EQ(invoke("list_folders", Json::object())["ok"][0]["name"], "Thesis");
  EXPECT_EQ(invoke("search", {{"query", "anything"}})["ok"], Json::array());
  EXPECT_EQ(invoke("home_overview", Json::object())["ok"],
            (Json{{"continue_reading", Json::array()}, {"recently_added", Json::array()}}));
  EXPECT_EQ(invoke("create_tag", {{"name", "TO READ"}})["err"],
            (Json{{"kind", "conflict"}, {"message", "already exists: a tag named TO READ already exists"}}));
}

}  // namespace
}  // namespace quilo::desktop::testing
