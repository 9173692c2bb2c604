// The folder tree and filing through the dispatcher: sibling names, positions, moves into a
// folder's own subtree, soft deletes of whole subtrees and filing many sources at once.
#include <map>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"

namespace quilo::desktop::testing {
namespace {

class FolderCommandsTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
  }
  std::string create(std::string_view name, std::optional<std::string> parent = std::nullopt) {
    Json args{{"name", name}};
    if (parent) args["parentId"] = *parent;
    return ok("create_folder", args).value("id", "");
  }
  // name -> position among the live children of `parent` (the list's order kept in a vector).
  std::vector<std::pair<std::string, std::int64_t>> children(std::optional<std::string> parent) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& f : ok("list_folders")) {
      bool match = parent ? f["parent_id"] == *parent : f["parent_id"].is_null();
      if (match) out.emplace_back(f["name"].get<std::string>(), f["position"].get<std::int64_t>());
    }
    return out;
  }
  std::vector<std::string> folders_of(const std::string& source) {
    std::vector<std::string> out;
    auto stmt = db().with_writer([&](core::sql::Connection& c) -> core::Result<std::vector<std::string>> {
      auto s = QUILO_TRY(c.prepare(
          "SELECT f.name FROM source_folders sf JOIN folders f ON f.id = sf.folder_id WHERE sf.source_id = ?1 "
          "ORDER BY f.name"));
      QUILO_TRY_VOID(s.bind(1, source));
      std::vector<std::string> names;
      while (QUILO_TRY(s.step())) names.push_back(QUILO_TRY(s.get<std::string>(0)));
      return names;
    });
    EXPECT_TRUE(stmt);
    return stmt ? *stmt : out;
  }
};

TEST_F(FolderCommandsTest, NamesAreCleanedAndUniqueAmongLiveSiblingsIgnoringAsciiCase) {
  EXPECT_EQ(ok("list_folders"), Json::array());
  auto papers = ok("create_folder", {{"name", "  Reading \t   list\n"}});
  EXPECT_EQ(papers["name"], "Reading list");
  EXPECT_EQ(papers["parent_id"], nullptr);
  EXPECT_EQ(papers["position"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : papers.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parent_id", "position", "source_count"}));

  auto top = create("Papers");
  EXPECT_EQ(call("create_folder", {{"name", "PAPERS"}}).value,
            command_error("conflict", "already exists: a folder named PAPERS is already there"));
  create("PAPERS", top);  // under another parent it is fine
  create("Über");
  create("über");  // only ASCII letters fold
  // A folder may keep its name or change its case; its position stays.
  auto renamed = ok("rename_folder", {{"id", top}, {"name", "papers"}});
  EXPECT_EQ(renamed["name"], "papers");
  EXPECT_EQ(renamed["position"], 1);
  EXPECT_EQ(call("rename_folder", {{"id", top}, {"name", "reading LIST"}}).value,
            command_error("conflict", "already exists: a folder named reading LIST is already there"));

  std::string n120(120, 'x');
  std::string w120;
  for (int i = 0; i < 120; ++i) w120 += "ß";
  EXPECT_TRUE(call("create_folder", {{"name", w120}}).ok);
  EXPECT_EQ(call("create_folder", {{"name", n120 + "y"}}).value,
            command_error("invalid", "invalid input: a folder name can be at most 120 characters"));
  EXPECT_EQ(call("create_folder", {{"name", " \t "}}).value,
            command_error("invalid", "invalid input: a folder needs a name"));

  // A deleted folder's name is free again, and it cannot be a parent.
  EXPECT_EQ(ok("delete_folder", {{"id", top}}), 2);
  create("Papers");
  EXPECT_EQ(call("create_folder", {{"name", "x"}, {"parentId", top}}).value,
            command_error("not_found", "not found: folder " + top));
  EXPECT_EQ(call("rename_folder", {{"id", top}, {"name", "y"}}).value,
            command_error("not_found", "not found: folder " + top));
}

TEST_F(FolderCommandsTest, NewFoldersGoLastAndMovesRenumberTheDestination) {
  auto parent = create("Parent");
  auto a = create("A", parent);
  auto b = create("B", parent);
  auto c = create("C", parent);
  auto d = create("D", parent);
  EXPECT_EQ(children(parent),
            (std::vector<std::pair<std::string, std::int64_t>>{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}}));
  ok("move_folder", {{"id", b}, {"parentId", parent}, {"position", 2}});
  EXPECT_EQ(children(parent),
            (std::vector<std::pair<std::string, std::int64_t>>{{"A", 0}, {"C", 1}, {"B", 2}, {"D", 3}}));
  ok("move_folder", {{"id", d}, {"parentId", parent}, {"position", -5}});
  EXPECT_EQ(children(parent).front(), (std::pair<std::string, std::int64_t>{"D", 0}));
  ok("move_folder", {{"id", d}, {"parentId", parent}, {"position", 999}});
  EXPECT_EQ(children(parent).back(), (std::pair<std::string, std::int64_t>{"D", 3}));

  // Gaps and equal positions are numbered apart by a move to the same place.
  exec("UPDATE folders SET position = 0 WHERE id = '" + a + "'");
  exec("UPDATE folders SET position = 2 WHERE id = '" + b + "'");
  exec("UPDATE folders SET position = 2 WHERE id = '" + c + "'");
  exec("UPDATE folders SET position = 5 WHERE id = '" + d + "'");
  ok("move_folder", {{"id", a}, {"parentId", parent}, {"position", 0}});
  EXPECT_EQ(children(parent),
            (std::vector<std::pair<std::string, std::int64_t>>{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 3}}));

  // A new folder goes after the largest live position.
  exec("UPDATE folders SET position = 7 WHERE id = '" + d + "'");
  EXPECT_EQ(ok("create_folder", {{"name", "E"}, {"parentId", parent}})["position"], 8);

  // Moving out leaves the old parent's gap; the moved folder's children come along.
  create("Child", b);
  auto moved = ok("move_folder", {{"id", b}, {"position", 0}});
  EXPECT_EQ(moved["parent_id"], nullptr);
  EXPECT_EQ(moved["position"], 0);
  EXPECT_EQ(children(parent),
            (std::vector<std::pair<std::string, std::int64_t>>{{"A", 0}, {"C", 2}, {"D", 7}, {"E", 8}}));
  EXPECT_EQ(children(b), (std::vector<std::pair<std::string, std::int64_t>>{{"Child", 0}}));
}

TEST_F(FolderCommandsTest, AFolderCannotMoveIntoItsOwnSubtree) {
  auto top = create("Top");
  auto mid = create("Mid", top);
  auto leaf = create("Leaf", mid);
  auto before = ok("list_folders");
  for (const auto& target : {top, mid, leaf}) {
    EXPECT_EQ(call("move_folder", {{"id", top}, {"parentId", target}, {"position", 0}}).value,
              command_error("invalid", "invalid input: a folder can't go inside itself or its own subfolder"))
        << target;
  }
  EXPECT_EQ(ok("list_folders"), before);
  // A sibling with the moved folder's name blocks the move; a deleted parent is missing.
  auto other = create("Other");
  create("Mid", other);
  EXPECT_EQ(call("move_folder", {{"id", mid}, {"parentId", other}, {"position", 0}}).value,
            command_error("conflict", "already exists: a folder named Mid is already there"));
  ok("delete_folder", {{"id", other}});
  EXPECT_EQ(call("move_folder", {{"id", leaf}, {"parentId", other}, {"position", 0}}).value,
            command_error("not_found", "not found: folder " + other));
  EXPECT_EQ(call("move_folder", {{"id", other}, {"position", 0}}).value,
            command_error("not_found", "not found: folder " + other));
}

TEST_F(FolderCommandsTest, DeletingAFolderMarksItsLiveSubtreeAndKeepsTheSources) {
  auto top = create("Top");
  auto one = create("One", top);
  create("Two", top);
  create("Deep", one);
  auto kept = create("Kept");
  auto only_here = add_source("Only in Deep");
  auto also_kept = add_source("Also in Kept");
  ok("file_sources", {{"folderId", one}, {"sourceIds", {only_here, also_kept}}, {"keepOthers", true}});
  ok("file_sources", {{"folderId", kept}, {"sourceIds", {also_kept}}, {"keepOthers", true}});
  EXPECT_EQ(ok("delete_folder", {{"id", top}}), 4);
  EXPECT_EQ(call("delete_folder", {{"id", top}}).value,
            command_error("not_found", "not found: folder " + top));
  auto listed = ok("list_folders");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], kept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);
  // Memberships in deleted folders stay as rows but no longer show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 3);
  auto source = core::source_by_id(db(), only_here);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->folder_ids.empty());
}

TEST_F(FolderCommandsTest, FilingReplacesOrAddsFoldersForManySourcesAtOnce) {
  auto a = create("A"), b = create("B"), c = create("C"), gone = create("Gone");
  auto s = add_source();
  ok("file_sources", {{"folderId", a}, {"sourceIds", {s}}, {"keepOthers", true}});
  ok("file_sources", {{"folderId", b}, {"sourceIds", {s}}, {"keepOthers", true}});
  ok("file_sources", {{"folderId", gone}, {"sourceIds", {s}}, {"keepOthers", true}});
  ok("delete_folder", {{"id", gone}});
  ok("file_sources", {{"folderId", a}, {"sourceIds", {s, s}}, {"keepOthers", false}});
  EXPECT_EQ(folders_of(s), (std::vector<std::string>{"A"})) << "the deleted folder's row goes too";
  ok("file_sources", {{"folderId", b}, {"sourceIds", {s}}, {"keepOthers", true}});
  ok("file_sources", {{"folderId", c}, {"sourceIds", {s}}, {"keepOthers", true}});
  EXPECT_EQ(folders_of(s), (std::vector<std::string>{"A", "B", "C"}));
  ok("file_sources", {{"folderId", c}, {"sourceIds", {s}}, {"keepOthers", false}});
  EXPECT_EQ(folders_of(s), (std::vector<std::string>{"C"}));

  // Many at once, counted directly in their folder only; the trash does not count.
  auto sub = create("Sub", a);
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back(add_source("Paper " + std::to_string(i)));
  ok("file_sources", {{"folderId", sub}, {"sourceIds", many}, {"keepOthers", false}});
  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + many[0] + "'");
  std::map<std::string, std::int64_t> counts;
  for (const auto& f : ok("list_folders")) counts[f["name"]] = f["source_count"];
  EXPECT_EQ(counts["Sub"], 249);
  EXPECT_EQ(counts["A"], 0);

  // A missing source rolls the whole call back; a missing folder fails even with no sources.
  EXPECT_EQ(call("file_sources",
                 {{"folderId", b}, {"sourceIds", {many[1], many[2], "nope"}}, {"keepOthers", false}})
                .value,
            command_error("not_found", "not found: source nope"));
  EXPECT_EQ(folders_of(many[1]), (std::vector<std::string>{"Sub"}));
  EXPECT_EQ(
      call("file_sources", {{"folderId", gone}, {"sourceIds", Json::array()}, {"keepOthers", true}}).value,
      command_error("not_found", "not found: folder " + gone));

  // Unfiling checks nothing: a deleted folder's rows are taken out all the same.
  exec("INSERT INTO source_folders (source_id, folder_id) VALUES ('" + many[3] + "', '" + gone + "')");
  ok("unfile_sources", {{"folderId", gone}, {"sourceIds", {many[3], "nope"}}});
  EXPECT_EQ(folders_of(many[3]), (std::vector<std::string>{"Sub"}));
  ok("unfile_sources", {{"folderId", sub}, {"sourceIds", many}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders WHERE folder_id = '" + sub + "'"), 0);
}

}  // namespace
}  // namespace quilo::desktop::testing
