// Folder grants and the folder access check through the dispatcher. Folders live in a home
// folder of the test's own.
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/platform/folders.hpp"
#include "quilo/platform/testing.hpp"

namespace quilo::desktop::testing {
namespace {

namespace fs = std::filesystem;

class GrantCommandsTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    home_ = fs::canonical(dir_) / "home" / "reader";
    fs::create_directories(home_ / "Papers");
    services_->home_folder = [this]() -> std::expected<fs::path, std::string> { return home_; };
  }
  Reply pick(const fs::path& folder) {
    backend_.answer = Json(folder.string());
    return call("grant_pick");
  }
  fs::path home_;
};

TEST_F(GrantCommandsTest, CancellingThePickerAnswersNullEvenWithoutAProfile) {
  backend_.answer = std::nullopt;
  EXPECT_EQ(ok("grant_pick"), nullptr);
  EXPECT_EQ(backend_.titles, (std::vector<std::string>{"Choose a folder the AI can use"}));
  // Once a folder is chosen the profile is needed.
  EXPECT_EQ(pick(home_ / "Papers").value, command_error("not_found", "not found: signed-in profile"));
  sign_in();
  EXPECT_EQ(ok("grants_list"), Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM granted_folders"), 0);
  backend_.answer = Json(42);
  EXPECT_EQ(call("grant_pick").value["kind"], "internal");
}

TEST_F(GrantCommandsTest, AFolderIsGrantedOnceUnderItsCanonicalPath) {
  sign_in();
  fs::create_directories(home_ / "Papers" / "sub");
  auto first = pick(home_ / "Papers" / "sub" / "..");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["name"], "Papers");
  EXPECT_EQ(first.value["path"], (home_ / "Papers").string());
  EXPECT_EQ(first.value["missing"], false);
  EXPECT_EQ(first.value["created_at"].get<std::string>().size(), 27u);
  auto again = pick(home_ / "Papers");
  EXPECT_EQ(again.value, first.value) << "the existing grant, with its own name and time";
  EXPECT_EQ(count("SELECT COUNT(*) FROM granted_folders"), 1);

  auto home_grant = pick(home_);
  ASSERT_TRUE(home_grant.ok) << home_grant.value.dump();
  EXPECT_EQ(home_grant.value["name"], "reader");
  std::vector<std::string> keys;
  for (const auto& [k, v] : home_grant.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "created_at", "missing"}));

  auto listed = ok("grants_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first.value["id"]);

  // Gone from disk, or a file now: listed as missing, and still removable.
  fs::remove_all(home_ / "Papers");
  std::ofstream(home_ / "Papers") << "now a file";
  EXPECT_EQ(ok("grants_list")[0]["missing"], true);
  EXPECT_EQ(ok("grant_remove", {{"id", first.value["id"]}}), nullptr);
  EXPECT_EQ(call("grant_remove", {{"id", first.value["id"]}}).value,
            command_error("not_found", "not found: grant " + first.value["id"].get<std::string>()));
  EXPECT_EQ(ok("grants_list").size(), 1u);
}

TEST_F(GrantCommandsTest, OnlyExistingFoldersInsideTheHomeFolderAreGranted) {
  sign_in();
  auto sibling = home_.parent_path() / "reader2";  // starts with the home folder's name
  auto outside = fs::canonical(dir_) / "elsewhere";
  fs::create_directories(sibling);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, home_ / "link-out");
  std::ofstream(home_ / "notes.txt") << "a file";
  struct Case {
    fs::path chosen;
    Json error;
  };
  const std::vector<Case> cases = {
      {sibling,
       command_error("invalid",
                     "invalid input: Only folders in your home folder can be shared with the AI, not " +
                         sibling.string())},
      {home_ / "link-out",
       command_error("invalid",
                     "invalid input: Only folders in your home folder can be shared with the AI, not " +
                         outside.string())},
      {home_.parent_path(),
       command_error("invalid",
                     "invalid input: Only folders in your home folder can be shared with the AI, not " +
                         home_.parent_path().string())},
      {home_ / "notes.txt",
       command_error("invalid", "invalid input: " + (home_ / "notes.txt").string() + " isn't a folder")},
      {home_ / "gone" / ".." / "Papers",
       command_error("not_found", "not found: the folder " + (home_ / "gone" / ".." / "Papers").string())},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.chosen).value, c.error) << c.chosen;
  EXPECT_EQ(count("SELECT COUNT(*) FROM granted_folders"), 0);

  services_->home_folder = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("unknown path");
  };
  EXPECT_EQ(pick(home_ / "Papers").value,
            command_error("invalid", "invalid input: no home folder: unknown path"));
}

TEST_F(GrantCommandsTest, ConcurrentPicksOfOneFolderMakeOneGrant) {
  sign_in();
  backend_.answer = Json((home_ / "Papers").string());
  std::vector<std::future<Reply>> picks;
  for (int i = 0; i < 6; ++i)
    picks.push_back(std::async(std::launch::async, [this] { return call("grant_pick"); }));
  std::set<std::string> ids;
  for (auto& p : picks) {
    auto r = p.get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    ids.insert(r.value["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM granted_folders"), 1);
}

TEST_F(GrantCommandsTest, GrantsMadeInOneMicrosecondListByTheirIds) {
  sign_in();
  exec(
      "INSERT INTO granted_folders (id, name, path, created_at) VALUES "
      "('b', 'B', '/b', '2026-01-01T00:00:00.000000Z'), ('a', 'A', '/a', '2026-01-01T00:00:00.000000Z'), "
      "('0', 'Z', '/z', '2026-01-02T00:00:00.000000Z')");
  std::vector<std::string> ids;
  for (const auto& g : ok("grants_list")) ids.push_back(g["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "0"}));
}

class FolderAccessTest : public OrganisationTest {};

TEST_F(FolderAccessTest, ReadableMissingAndFilePathsAreLeftOut) {
  auto root = fs::canonical(dir_);
  fs::create_directories(root / "readable" / "inner");
  fs::create_directories(root / "empty");
  std::ofstream(root / "file.txt") << "x";
  EXPECT_EQ(ok("folder_access_denied", {{"paths", Json::array()}}), Json::array());
  EXPECT_EQ(ok("folder_access_denied", {{"paths",
                                         {(root / "readable").string(), (root / "empty").string(),
                                          (root / "missing").string(), (root / "file.txt").string(), ""}}}),
            Json::array());
  auto refused = call("folder_access_denied", {{"paths", "not a list"}});
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_TRUE(refused.value.get<std::string>().starts_with(
      "invalid args `paths` for command `folder_access_denied`"));
}

// A plain test, with no runtime: the check runs in a forked child, and a child forked from a
// process whose other threads hold locks can wait for them for ever.
TEST(FolderAccessRefusal, ARefusedFolderIsFoundAsSentInItsPlaces) {
  const fs::path dir_ =
      fs::path(QUILO_TEST_TMP) / ("folder-refusal-" + std::to_string(platform::process_id()));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // The superuser lists every folder, so the check runs as another user in a child process.
  auto root = fs::canonical(dir_);
  auto open_dir = root / "open";
  auto closed = root / "open" / "closed";
  auto has_closed_child = root / "parent";
  fs::create_directories(closed);
  fs::create_directories(has_closed_child / "inner");
  auto nobody = platform::testing::other_user_id();
  for (const auto& p : {root, open_dir, has_closed_child, has_closed_child / "inner"}) {
    ASSERT_TRUE(platform::testing::give_to_user(p, nobody)) << p;
  }
  fs::permissions(closed, fs::perms::owner_all);  // the superuser's own, closed to others
  fs::permissions(has_closed_child / "inner", fs::perms::none);
  std::string closed_text = (open_dir / "." / "closed").string();  // sent as is, not canonicalised
  std::vector<std::string> paths = {closed_text, open_dir.string(), closed_text, has_closed_child.string()};
  // The child runs no threads: it does the command's check of each path, in order.
  auto status = platform::testing::run_in_child(
      [&]() -> int {
        std::vector<std::string> refused;
        for (const auto& p : paths)
          if (platform::folder_listing_refused(p)) refused.push_back(p);
        return refused == std::vector<std::string>{closed_text, closed_text} ? 0 : 4;
      },
      nobody);
  EXPECT_EQ(status.code, 0) << "signal " << status.signal;
  fs::remove_all(dir_);
}

}  // namespace
}  // namespace quilo::desktop::testing
