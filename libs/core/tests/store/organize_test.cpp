// Folders, tags, filing and scope resolution.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "fixture.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core::testing {
namespace {

class Organize : public StoreTest {
 protected:
  Folder folder(std::string_view name, std::optional<std::string_view> parent = std::nullopt) {
    auto f = insert_folder(db(), name, parent);
    EXPECT_TRUE(f) << f.error().display();
    return f ? *f : Folder{};
  }
  std::vector<std::string> children(std::optional<std::string_view> parent) {
    std::vector<std::string> names;
    auto all = query_folders(db());
    if (!all) return names;
    for (const auto& f : *all)
      if (f.parent_id == (parent ? std::optional<std::string>(*parent) : std::nullopt))
        names.push_back(f.name);
    return names;
  }
  std::int64_t position(const std::string& id) { return load_folder_by_id(db(), id)->position; }
};

TEST(CleanName, RulesForFoldersAndTags) {
  EXPECT_EQ(clean_name("  Two   words ", "folder").value(), "Two words");
  EXPECT_TRUE(
      fails_with(clean_name(" \t\u2003 ", "folder"), CoreErrorKind::Invalid, "a folder needs a name"));
  EXPECT_TRUE(fails_with(clean_name("", "tag"), CoreErrorKind::Invalid, "a tag needs a name"));
  std::string exact(120, 'x');
  EXPECT_TRUE(clean_name(exact, "folder"));
  EXPECT_TRUE(fails_with(clean_name(exact + "x", "folder"), CoreErrorKind::Invalid,
                         "a folder name can be at most 120 characters"));
  // Characters, not bytes: 120 two-byte letters pass.
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\u00E9";
  EXPECT_TRUE(clean_name(accented, "tag"));
  // 130 typed characters whose runs collapse to 120.
  std::string runs = std::string(60, 'a') + std::string(11, ' ') + std::string(59, 'b');
  ASSERT_EQ(runs.size(), 130u);
  EXPECT_EQ(clean_name(runs, "folder")->size(), 120u);
}

TEST_F(Organize, SiblingNamesAreUniqueIgnoringAsciiCase) {
  auto papers = folder("papers");
  auto other = folder("Other");
  EXPECT_TRUE(fails_with(insert_folder(db(), "Papers", std::nullopt), CoreErrorKind::Conflict,
                         "a folder named Papers is already there"));
  EXPECT_TRUE(insert_folder(db(), "Papers", other.id));
  ASSERT_TRUE(soft_delete_folder(db(), papers.id));
  EXPECT_TRUE(insert_folder(db(), "Papers", std::nullopt));
  auto notes = folder("notes");
  auto renamed = update_folder_name(db(), notes.id, "Notes");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "Notes");
  EXPECT_TRUE(fails_with(update_folder_name(db(), notes.id, "OTHER"), CoreErrorKind::Conflict,
                         "a folder named OTHER is already there"));
  EXPECT_TRUE(fails_with(insert_folder(db(), "x", "missing"), CoreErrorKind::NotFound, "folder missing"));
  EXPECT_TRUE(
      fails_with(insert_folder(db(), "x", papers.id), CoreErrorKind::NotFound, "folder " + papers.id));
}

TEST_F(Organize, NewFoldersGoAfterTheLastLiveSibling) {
  auto root = folder("Root");
  EXPECT_EQ(folder("a", root.id).position, 0);
  auto b = folder("b", root.id);
  exec(fmt::format("UPDATE folders SET position = 5 WHERE id = '{}'", b.id));
  EXPECT_EQ(folder("c", root.id).position, 6);
  auto trashed = folder("d", root.id);
  exec(fmt::format("UPDATE folders SET position = 9 WHERE id = '{}'", trashed.id));
  ASSERT_TRUE(soft_delete_folder(db(), trashed.id));
  EXPECT_EQ(folder("e", root.id).position, 7);
}

TEST_F(Organize, AFolderCannotMoveIntoItsOwnSubtree) {
  auto a = folder("a");
  auto b = folder("b", a.id);
  auto c = folder("c", b.id);
  for (const auto& target : {a.id, b.id, c.id})
    EXPECT_TRUE(fails_with(reparent_folder(db(), a.id, target, 0), CoreErrorKind::Invalid,
                           "a folder can't go inside itself or its own subfolder"));
  auto moved = reparent_folder(db(), c.id, std::nullopt, 0);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->parent_id, std::nullopt);
  EXPECT_TRUE(
      fails_with(reparent_folder(db(), a.id, "missing", 0), CoreErrorKind::NotFound, "folder missing"));
}

TEST_F(Organize, MovesRenumberTheDestinationOnly) {
  auto from = folder("from"), to = folder("to");
  auto x = folder("x", from.id), y = folder("y", from.id), z = folder("z", from.id);
  auto p = folder("p", to.id), q = folder("q", to.id);
  ASSERT_TRUE(reparent_folder(db(), y.id, to.id, -3));
  EXPECT_EQ(children(to.id), (std::vector<std::string>{"y", "p", "q"}));
  EXPECT_EQ(position(y.id), 0);
  EXPECT_EQ(position(p.id), 1);
  EXPECT_EQ(position(q.id), 2);
  EXPECT_EQ(position(x.id), 0);  // the old siblings keep their gap
  EXPECT_EQ(position(z.id), 2);
  ASSERT_TRUE(reparent_folder(db(), x.id, to.id, 1000));
  EXPECT_EQ(children(to.id), (std::vector<std::string>{"y", "p", "q", "x"}));
  // Reordering within the same parent renumbers densely.
  ASSERT_TRUE(reparent_folder(db(), x.id, to.id, 1));
  EXPECT_EQ(children(to.id), (std::vector<std::string>{"y", "x", "p", "q"}));
  EXPECT_EQ(position(q.id), 3);
  // A name already used in the destination is refused.
  auto dup = folder("p", from.id);
  EXPECT_TRUE(fails_with(reparent_folder(db(), dup.id, to.id, 0), CoreErrorKind::Conflict,
                         "a folder named p is already there"));
  EXPECT_EQ(load_folder_by_id(db(), dup.id)->parent_id, from.id);
}

TEST_F(Organize, DeletingAFolderTrashesItsLiveSubtree) {
  auto top = folder("top");
  auto s1 = folder("s1", top.id), s2 = folder("s2", top.id);
  auto deeper = folder("deeper", s2.id);
  ASSERT_TRUE(soft_delete_folder(db(), deeper.id));
  auto stamp = value<std::string>(fmt::format("SELECT deleted_at FROM folders WHERE id = '{}'", deeper.id));
  auto id = add();
  ASSERT_TRUE(file_sources_in_folder(db(), s1.id, {id}, true));
  EXPECT_EQ(soft_delete_folder(db(), top.id).value(), 3u);
  EXPECT_EQ(value<std::string>(fmt::format("SELECT deleted_at FROM folders WHERE id = '{}'", deeper.id)),
            stamp);
  EXPECT_TRUE(query_folders(db())->empty());
  EXPECT_TRUE(fails_with(load_folder_by_id(db(), s1.id), CoreErrorKind::NotFound, "folder " + s1.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 1);
  EXPECT_TRUE(fails_with(soft_delete_folder(db(), top.id), CoreErrorKind::NotFound, "folder " + top.id));
}

TEST_F(Organize, SubtreeIdsAndSourcesSkipTrash) {
  auto top = folder("top");
  auto child = folder("child", top.id), gone = folder("gone", top.id);
  auto a = add(), b = add(), c = add(), trashed = add();
  ASSERT_TRUE(file_sources_in_folder(db(), top.id, {a, trashed}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), child.id, {a, b}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), gone.id, {c}, true));
  ASSERT_TRUE(soft_delete_folder(db(), gone.id));
  ASSERT_TRUE(soft_delete_source(db(), trashed));
  auto ids = folder_subtree_ids(db(), top.id).value();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], top.id);
  auto sources = folder_source_ids(db(), top.id).value();
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(folder_subtree_ids(db(), gone.id)->empty());
  EXPECT_TRUE(folder_source_ids(db(), "missing")->empty());
  EXPECT_EQ(load_folder_by_id(db(), top.id)->source_count, 1);
}

TEST_F(Organize, TheBibliographiesFolderSetting) {
  EXPECT_EQ(get_bibliographies_folder(db()).value(), std::nullopt);
  auto f = folder("Bibliographies");
  exec(fmt::format("INSERT INTO settings (key, value_json) VALUES ('bibliographies_folder', ' \"{}\" ')",
                   f.id));
  EXPECT_EQ(get_bibliographies_folder(db()).value(), f.id);
  ASSERT_TRUE(soft_delete_folder(db(), f.id));
  EXPECT_EQ(get_bibliographies_folder(db()).value(), std::nullopt);
  exec("UPDATE settings SET value_json = '42'");
  EXPECT_EQ(get_bibliographies_folder(db()).value(), std::nullopt);
}

// ---- tags and filing ----

TEST(TagColor, Normalisation) {
  EXPECT_EQ(normalize_tag_color(" #FF8800 ").value(), "#ff8800");
  EXPECT_EQ(normalize_tag_color("   ").value(), std::nullopt);
  EXPECT_EQ(normalize_tag_color(std::nullopt).value(), std::nullopt);
  for (std::string_view bad : {"#ff880", "ff8800", "#gg8800", "#ff88001"})
    EXPECT_TRUE(fails_with(normalize_tag_color(bad), CoreErrorKind::Invalid,
                           fmt::format("color {}: use #rrggbb", bad)));
}

TEST_F(Organize, TagNamesAndCounts) {
  auto method = insert_tag(db(), "method", std::nullopt).value();
  EXPECT_TRUE(fails_with(insert_tag(db(), "Method", std::nullopt), CoreErrorKind::Conflict,
                         "a tag named Method already exists"));
  EXPECT_TRUE(fails_with(insert_tag(db(), "x", "nope"), CoreErrorKind::Invalid, "color nope: use #rrggbb"));
  auto alpha = insert_tag(db(), "Alpha", "#00AA00").value();
  EXPECT_EQ(alpha.color, "#00aa00");
  auto other = insert_tag(db(), "zeta", std::nullopt).value();
  auto check = [&](std::string_view name, std::optional<std::string_view> leave_out) {
    return db().with_writer([&](sql::Connection& c) { return tag_name_taken(c, name, leave_out); });
  };
  EXPECT_TRUE(
      fails_with(check("METHOD", other.id), CoreErrorKind::Conflict, "a tag named METHOD already exists"));
  EXPECT_TRUE(check("METHOD", method.id));

  auto a = add(), b = add();
  ASSERT_TRUE(add_tag_to_sources(db(), method.id, {a, b}));
  ASSERT_TRUE(soft_delete_source(db(), a));
  ASSERT_TRUE(add_tag_to_sources(db(), alpha.id, {a}));  // a trashed source can be tagged
  auto tags = query_tags(db()).value();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].name, "Alpha");
  EXPECT_EQ(tags[0].source_count, 0);
  EXPECT_EQ(tags[1].name, "method");
  EXPECT_EQ(tags[1].source_count, 1);

  ASSERT_TRUE(delete_tag_row(db(), method.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags WHERE tag_id IN (SELECT id FROM tags)"),
            count("SELECT COUNT(*) FROM source_tags"));
  EXPECT_TRUE(fails_with(delete_tag_row(db(), method.id), CoreErrorKind::NotFound, "tag " + method.id));
  EXPECT_TRUE(fails_with(load_tag_by_id(db(), method.id), CoreErrorKind::NotFound, "tag " + method.id));
}

TEST_F(Organize, TaggingIsAllOrNothing) {
  auto tag = insert_tag(db(), "t", std::nullopt).value();
  auto a = add(), c = add();
  EXPECT_TRUE(
      fails_with(add_tag_to_sources(db(), tag.id, {a, "ghost", c}), CoreErrorKind::NotFound, "source ghost"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 0);
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {a}));
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {a}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 1);
  EXPECT_TRUE(fails_with(add_tag_to_sources(db(), "nope", {}), CoreErrorKind::NotFound, "tag nope"));
  EXPECT_TRUE(add_tag_to_sources(db(), tag.id, {}));
  EXPECT_TRUE(remove_tag_from_sources(db(), tag.id, {c, "ghost"}));
  ASSERT_TRUE(remove_tag_from_sources(db(), tag.id, {a}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 0);
}

TEST_F(Organize, FilingMovesOrAdds) {
  auto fa = folder("A"), fb = folder("B"), fc = folder("C");
  auto id = add();
  ASSERT_TRUE(file_sources_in_folder(db(), fa.id, {id}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), fb.id, {id}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), fc.id, {id}, true));
  EXPECT_EQ(source_by_id(db(), id)->folder_ids.size(), 3u);
  ASSERT_TRUE(file_sources_in_folder(db(), fc.id, {id}, false));
  EXPECT_EQ(source_by_id(db(), id)->folder_ids, std::vector<std::string>{fc.id});
  EXPECT_TRUE(fails_with(file_sources_in_folder(db(), fc.id, {"ghost"}, false), CoreErrorKind::NotFound,
                         "source ghost"));
  ASSERT_TRUE(soft_delete_folder(db(), fc.id));
  EXPECT_TRUE(
      fails_with(file_sources_in_folder(db(), fc.id, {}, true), CoreErrorKind::NotFound, "folder " + fc.id));
  EXPECT_TRUE(unfile_sources_from_folder(db(), fc.id, {id, "ghost"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 0);
}

TEST_F(Organize, APoisonedLockStopsFolderAndTagWriters) {
  auto f = folder("kept");
  poison();
  EXPECT_TRUE(
      fails_with(insert_folder(db(), "new", std::nullopt), CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_TRUE(fails_with(soft_delete_folder(db(), f.id), CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_TRUE(
      fails_with(insert_tag(db(), "t", std::nullopt), CoreErrorKind::Invalid, "database lock poisoned"));
  // Names are checked before the lock is taken.
  EXPECT_TRUE(
      fails_with(insert_folder(db(), " ", std::nullopt), CoreErrorKind::Invalid, "a folder needs a name"));
}

// ---- scopes ----

TEST_F(Organize, ScopesResolveToLiveSources) {
  auto pdf = add("pdf"), web = add("web"), draft = add("draft"), code = add("code"), trashed = add("pdf");
  ASSERT_TRUE(soft_delete_source(db(), trashed));
  using Ids = std::unordered_set<std::string>;
  EXPECT_EQ(scope_source_ids(db(), scope::Library{}).value(), (Ids{pdf, web}));
  EXPECT_EQ(scope_source_ids(db(), scope::Anything{}).value(), (Ids{pdf, web}));
  EXPECT_EQ(scope_source_ids(db(), scope::MyWriting{}).value(), (Ids{draft}));
  EXPECT_EQ(scope_source_ids(db(), scope::MyCode{}).value(), (Ids{code}));
  EXPECT_EQ(scope_source_ids(db(), scope::Sources{{draft, pdf, trashed, "made-up", pdf}}).value(),
            (Ids{draft, pdf}));
  EXPECT_EQ(scope_source_ids(db(), scope::Source{code}).value(), (Ids{code}));
  EXPECT_TRUE(scope_source_ids(db(), scope::Source{trashed})->empty());
  EXPECT_TRUE(scope_source_ids(db(), scope::Folder{"nope"})->empty());
  EXPECT_TRUE(scope_source_ids(db(), scope::Tag{"nope"})->empty());

  auto top = folder("top"), sub = folder("sub", top.id), gone = folder("gone", top.id);
  ASSERT_TRUE(file_sources_in_folder(db(), top.id, {pdf}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), sub.id, {pdf, code, trashed}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), gone.id, {web}, true));
  ASSERT_TRUE(soft_delete_folder(db(), gone.id));
  EXPECT_EQ(scope_source_ids(db(), scope::Folder{top.id}).value(), (Ids{pdf, code}));
  auto tag = insert_tag(db(), "t", std::nullopt).value();
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {draft, trashed}));
  EXPECT_EQ(scope_source_ids(db(), scope::Tag{tag.id}).value(), (Ids{draft}));
}

TEST(ScopeJson, RoundTripsAndRefusesOtherShapes) {
  for (std::string_view text : {R"({"kind":"library"})", R"({"kind":"my_writing"})", R"({"kind":"my_code"})",
                                R"({"kind":"sources","ids":["a","b"]})", R"({"kind":"sources","ids":[]})",
                                R"({"kind":"source","id":"s"})", R"({"kind":"folder","id":"f"})",
                                R"({"kind":"tag","id":"t"})", R"({"kind":"anything"})"}) {
    auto scope = scope_from_json(text);
    ASSERT_TRUE(scope) << text;
    EXPECT_EQ(scope_to_json(*scope), text);
  }
  for (std::string_view bad :
       {"[]", R"({"kind":"planet"})", R"({"kind":"folder"})", R"({"kind":"sources","ids":[1]})"})
    EXPECT_FALSE(scope_from_json(bad)) << bad;
}

}  // namespace
}  // namespace quilo::core::testing
