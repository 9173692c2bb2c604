// Note rows: records, titles, the trash, renames with their links, and conflict copies.

#include "quilo/core/notes/notes.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../store/fixture.hpp"

namespace quilo::core {
namespace {

using ::testing::ElementsAre;
using testing::fails_with;
using testing::StoreTest;

class NotesTest : public StoreTest {
 protected:
  Note make(std::string_view title, std::string_view body = "", std::string_view folder = "") {
    NoteEdit edit;
    edit.folder = std::string(folder);
    auto n = insert_note(db(), title, body, edit);
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : Note{};
  }
  // Puts a note where the trash keeps it, without the trash operation.
  void set_folder(const Note& n, std::string_view folder) {
    ASSERT_TRUE(db().with_writer([&](sql::Connection& c) {
      return c.execute("UPDATE notes SET folder = ?2 WHERE id = ?1", n.id, folder);
    }));
  }
  void set_updated(const Note& n, std::string_view stamp) {
    ASSERT_TRUE(db().with_writer([&](sql::Connection& c) {
      return c.execute("UPDATE notes SET updated_at = ?2 WHERE id = ?1", n.id, stamp);
    }));
  }
  Note reread(const Note& n) {
    auto r = get_note(db(), n.id);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Note{};
  }
  NoteEdit titled(std::string_view title) {
    NoteEdit e;
    e.title = std::string(title);
    return e;
  }
};

// UTC with six fractional digits: 2025-11-15T10:20:30.123456Z.
bool is_note_stamp(std::string_view s) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  return true;
}

TEST(NoteText, SplitFolderPath) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" Thesis / Ch 2 /", "Thesis/Ch 2"},
      {"Thesis/ . /Ch 2", "Thesis/Ch 2"},
      {".trash", "trash"},
      {".trash/Thesis", "trash/Thesis"},
      {"..hidden/ .. x", "hidden/x"},
      {"//./ \t/..", ""},
      {"A\u3000/B", "A/B"},  // ideographic space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_folder_path(c.in), c.out) << c.in;
}

TEST(NoteText, CleanNoteTitle) {
  EXPECT_EQ(clean_note_title("  Reading \t\n list  ").value(), "Reading list");
  EXPECT_EQ(clean_note_title(std::string(200, 'x')).value(), std::string(200, 'x'));
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\u00e9";  // 200 characters, 400 bytes
  EXPECT_TRUE(clean_note_title(accented));
  EXPECT_TRUE(fails_with(clean_note_title(std::string(201, 'x')), CoreErrorKind::Invalid,
                         "a note's title is at most 200 characters"));
  EXPECT_TRUE(fails_with(clean_note_title("\t\r\n \u00a0"), CoreErrorKind::Invalid, "a note needs a title"));
}

TEST(NoteText, ExtractNoteLinks) {
  struct Case {
    std::string body;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"[[Alpha]] [[ alpha |x]] [[Beta#Intro]] [[#Intro]] [[Gamma\nmore]] [[Delta]]",
       {"Alpha", "Beta", "Delta"}},
      {"an embed ![[Figure 1]] here", {"Figure 1"}},
      {"[[One]] then [[Two and no close", {"One"}},
      {"[[ spaced  | alias]]", {"spaced"}},
      // A case-insensitive duplicate keeps the first form; non-ASCII case differs.
      {"[[\u00c9t\u00e9]] [[\u00e9t\u00e9]] [[ETE]] [[ete]]", {"\u00c9t\u00e9", "\u00e9t\u00e9", "ETE"}},
      {"[[]] [[|alias]]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_note_links(c.body), c.links) << c.body;
}

TEST(NoteText, NoteEditFromJson) {
  auto absent = note_edit_from_json(JsonValue::parse(R"({"title":"T","pinned":true,"other":1})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->title, "T");
  EXPECT_EQ(absent->pinned, true);
  EXPECT_FALSE(absent->source_id.has_value());

  auto cleared = note_edit_from_json(JsonValue::parse(R"({"source_id":null,"body":null})"));
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(cleared->source_id.has_value());
  EXPECT_FALSE(cleared->source_id->has_value());
  EXPECT_FALSE(cleared->body.has_value());

  auto set = note_edit_from_json(JsonValue::parse(R"({"source_id":"s1"})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->source_id, std::optional<std::string>("s1"));

  for (const char* bad : {R"({"title":3})", R"({"pinned":"yes"})", R"({"source_id":false})", R"([1])"})
    EXPECT_FALSE(note_edit_from_json(JsonValue::parse(bad))) << bad;
}

TEST_F(NotesTest, InsertStoresACleanedFolderAndOneTimeStamp) {
  NoteEdit edit;
  edit.folder = " Thesis / . / Ch 2 /";
  auto n = insert_note(db(), "Plan", "body", edit);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->folder, "Thesis/Ch 2");
  EXPECT_EQ(n->source_id, std::nullopt);
  EXPECT_FALSE(n->pinned);
  EXPECT_EQ(n->created_at, n->updated_at);
  EXPECT_TRUE(is_note_stamp(n->created_at)) << n->created_at;
  EXPECT_EQ(n->id.size(), 36u);
  EXPECT_EQ(n->id[14], '7');  // version 7
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE source_id IS NULL"), 1);

  NoteEdit with_source;
  with_source.source_id.emplace("src-1");
  with_source.pinned = true;
  auto m = insert_note(db(), "Other", "", with_source);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source_id, std::optional<std::string>("src-1"));
  EXPECT_TRUE(m->pinned);

  Json j = *m;
  EXPECT_EQ(j.dump(), fmt::format(R"({{"id":"{}","title":"Other","body":"","folder":"","source_id":"src-1",)"
                                  R"("pinned":true,"created_at":"{}","updated_at":"{}"}})",
                                  m->id, m->created_at, m->updated_at));
}

TEST_F(NotesTest, GetAndFindByTitle) {
  Note trashed = make("Archive");
  set_folder(trashed, ".trash/Old");
  EXPECT_EQ(reread(trashed).folder, ".trash/Old");
  EXPECT_EQ(find_note_by_title(db(), "Archive").value(), std::nullopt);

  Note older = make("Graph Theory");
  Note newer = make("graph theory");
  set_updated(older, "2025-01-01T00:00:00.000000Z");
  set_updated(newer, "2025-02-01T00:00:00.000000Z");
  auto found = find_note_by_title(db(), "  GRAPH theory \n");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, newer.id);

  make("\u00c9cole");
  EXPECT_EQ(find_note_by_title(db(), "\u00e9cole").value(), std::nullopt);
  EXPECT_TRUE(find_note_by_title(db(), "\u00c9COLE").value().has_value());

  Note bin = make("Bin");
  set_folder(bin, ".trashbin");  // only ".trash" and below is the trash
  EXPECT_TRUE(find_note_by_title(db(), "Bin").value().has_value());

  EXPECT_TRUE(fails_with(get_note(db(), "nope"), CoreErrorKind::NotFound, "note nope"));
}

TEST_F(NotesTest, MoveAndDelete) {
  Note n = make("Plan", "text", "Thesis");
  EXPECT_TRUE(fails_with(move_note(db(), "missing", "X", "Y"), CoreErrorKind::NotFound, "note missing"));
  EXPECT_EQ(count("SELECT count(*) FROM notes WHERE folder = 'X'"), 0);

  // No cleaning: the folder and title are stored as given.
  ASSERT_TRUE(move_note(db(), n.id, " .odd ", " Plan  B"));
  Note moved = reread(n);
  EXPECT_EQ(moved.folder, " .odd ");
  EXPECT_EQ(moved.title, " Plan  B");
  EXPECT_GE(moved.updated_at, n.updated_at);

  set_folder(n, ".trash");
  auto gone = delete_note(db(), n.id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->body, "text");
  EXPECT_EQ(count("SELECT count(*) FROM notes"), 0);
  EXPECT_TRUE(fails_with(delete_note(db(), n.id), CoreErrorKind::NotFound, fmt::format("note {}", n.id)));
}

TEST_F(NotesTest, StampsFingerprintTheWholeTable) {
  EXPECT_EQ(list_note_stamps(db()).value(), "0:cbf29ce484222325");
  exec(
      "INSERT INTO notes (id, title, created_at, updated_at) VALUES "
      "('n2', 'B', 'x', '2025-11-16T00:00:00.000000Z'), ('n1', 'A', 'x', '2025-11-15T10:20:30.123456Z')");
  EXPECT_EQ(list_note_stamps(db()).value(), "2:e6fcccc97a38a166");

  exec("UPDATE notes SET folder = '.trash' WHERE id = 'n1'");
  EXPECT_EQ(list_note_stamps(db()).value(),
            "2:e6fcccc97a38a166");  // trashed still counts, folder is not hashed
  exec("UPDATE notes SET updated_at = '2025-11-15T10:20:30.123457Z' WHERE id = 'n1'");
  std::string changed = list_note_stamps(db()).value();
  EXPECT_NE(changed, "2:e6fcccc97a38a166");
  make("C");
  EXPECT_TRUE(list_note_stamps(db()).value().starts_with("3:"));
  exec("DELETE FROM notes WHERE title = 'C'");
  EXPECT_EQ(list_note_stamps(db()).value(), changed);
}

TEST_F(NotesTest, FoldersOfLiveNotesWithTheirAncestors) {
  make("1", "", "B");
  make("2", "", "A/C");
  make("3", "", "A");
  make("4", "", "");
  make("5", "", "A/C");
  Note t = make("6", "", "Gone/Deep");
  set_folder(t, ".trash/Gone/Deep");
  EXPECT_THAT(list_note_folders(db()).value(), ElementsAre("A", "A/C", "B"));
}

TEST_F(NotesTest, BodySaveIsCompareAndSet) {
  Note n = make("Plan", "first");
  EXPECT_EQ(save_note_body_if_unchanged(db(), n.id, "second", "first", n.updated_at).value(), 1);
  Note saved = reread(n);
  EXPECT_EQ(saved.body, "second");

  // Another write moved updated_at on: a save based on the older read changes nothing.
  set_updated(saved, "2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(save_note_body_if_unchanged(db(), n.id, "third", "second", saved.updated_at).value(), 0);
  EXPECT_EQ(reread(n).body, "second");
  EXPECT_EQ(reread(n).updated_at, "2030-01-01T00:00:00.000000Z");
  EXPECT_EQ(save_note_body_if_unchanged(db(), "gone", "x", "", "").value(), 0);
}

TEST_F(NotesTest, NewNotesGetAFreeTitle) {
  EXPECT_EQ(create_note_row(db(), {}).value().title, "Untitled");
  EXPECT_EQ(create_note_row(db(), {}).value().title, "Untitled 2");
  EXPECT_EQ(create_note_row(db(), {}).value().title, "Untitled 3");

  make("untitled 2", "", "Other");  // lower case still takes the number
  exec("DELETE FROM notes WHERE title = 'Untitled 2'");
  EXPECT_EQ(create_note_row(db(), {}).value().title, "Untitled 4");

  // A numbered title from a title at the limit is stored beyond it.
  std::string longest(200, 'L');
  ASSERT_EQ(create_note_row(db(), titled(longest)).value().title, longest);
  EXPECT_EQ(create_note_row(db(), titled(longest)).value().title, longest + " 2");

  EXPECT_TRUE(
      fails_with(create_note_row(db(), titled(" \t\n")), CoreErrorKind::Invalid, "a note needs a title"));
}

TEST_F(NotesTest, TrashedTitlesAreFreeUntilRestored) {
  Note old = make("Plan", "", "Thesis");
  auto trashed = trash_note(db(), old.id);
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->folder, ".trash/Thesis");
  EXPECT_EQ(trashed->title, "Plan");

  EXPECT_EQ(create_note_row(db(), titled("Plan")).value().title, "Plan");
  auto restored = restore_note(db(), old.id);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->title, "Plan 2");
  EXPECT_EQ(restored->folder, "Thesis");
}

TEST_F(NotesTest, TrashAndRestoreFolders) {
  struct Case {
    std::string folder, trashed;
  };
  const Case cases[] = {{"", ".trash"}, {"Thesis/Ch 2", ".trash/Thesis/Ch 2"}};
  for (const auto& c : cases) {
    Note n = make("Note " + c.folder, "", c.folder);
    EXPECT_EQ(trash_note(db(), n.id).value().folder, c.trashed);
    Note again = trash_note(db(), n.id).value();  // already there: unchanged
    EXPECT_EQ(again.folder, c.trashed);
    EXPECT_EQ(restore_note(db(), n.id).value().folder, c.folder);
    Note live = reread(n);
    EXPECT_EQ(restore_note(db(), n.id).value(), live);  // a live note comes back as it is
  }
  EXPECT_TRUE(fails_with(restore_note(db(), "gone"), CoreErrorKind::NotFound, "note gone"));
  EXPECT_TRUE(fails_with(trash_note(db(), "gone"), CoreErrorKind::NotFound, "note gone"));
}

TEST_F(NotesTest, BodyLimitOnCreateAndUpdate) {
  NoteEdit at_limit;
  at_limit.body = std::string(kMaxNoteBodyBytes, 'b');
  auto n = create_note_row(db(), at_limit);
  ASSERT_TRUE(n);

  NoteEdit over;
  over.body = std::string(kMaxNoteBodyBytes + 1, 'b');
  EXPECT_TRUE(
      fails_with(create_note_row(db(), over), CoreErrorKind::Invalid, "this note is too long to save"));
  over.title = "Renamed";
  EXPECT_TRUE(
      fails_with(update_note(db(), n->id, over), CoreErrorKind::Invalid, "this note is too long to save"));
  EXPECT_EQ(reread(*n), *n);
  EXPECT_EQ(count("SELECT count(*) FROM notes"), 1);
  EXPECT_TRUE(update_note(db(), n->id, at_limit));
}

TEST_F(NotesTest, UpdateAppliesGivenFieldsAndAlwaysStamps) {
  NoteEdit with_source;
  with_source.source_id.emplace("s1");
  Note n = create_note_row(db(), with_source).value();
  set_updated(n, "2020-01-01T00:00:00.000000Z");

  Note touched = update_note(db(), n.id, {}).value();
  EXPECT_GT(touched.updated_at, "2020-01-01T00:00:00.000000Z");
  EXPECT_EQ(touched.source_id, std::optional<std::string>("s1"));  // absent: left alone

  NoteEdit edit;
  edit.title = "  New   title ";
  edit.body = "text";
  edit.folder = " .Thesis /";
  edit.source_id.emplace(std::nullopt);
  edit.pinned = true;
  Note changed = update_note(db(), n.id, edit).value();
  EXPECT_EQ(changed.title, "New title");
  EXPECT_EQ(changed.body, "text");
  EXPECT_EQ(changed.folder, "Thesis");
  EXPECT_EQ(changed.source_id, std::nullopt);
  EXPECT_TRUE(changed.pinned);
  EXPECT_EQ(changed.created_at, n.created_at);

  EXPECT_TRUE(fails_with(update_note(db(), "gone", edit), CoreErrorKind::NotFound, "note gone"));
  edit.title = std::string(201, 't');
  EXPECT_TRUE(fails_with(update_note(db(), n.id, edit), CoreErrorKind::Invalid,
                         "a note's title is at most 200 characters"));
}

TEST_F(NotesTest, RenameRewritesLinksInOtherNotes) {
  Note a = make("A", "my own [[A]] stays");
  Note linking = make("Linking", "[[A]], [[A|alias]] and [[A#Heading]]; not [[a]], [[ A ]] or [[A B]]");
  Note trashed = make("Old", "see [[A]]");
  set_folder(trashed, ".trash");
  Note unrelated = make("Unrelated", "nothing [[B]]");
  set_updated(unrelated, "2020-01-01T00:00:00.000000Z");

  Note renamed = update_note(db(), a.id, titled("B")).value();
  EXPECT_EQ(renamed.body, "my own [[A]] stays");
  Note l = reread(linking);
  EXPECT_EQ(l.body, "[[B]], [[B|alias]] and [[B#Heading]]; not [[a]], [[ A ]] or [[A B]]");
  EXPECT_EQ(l.updated_at, renamed.updated_at);
  EXPECT_EQ(reread(trashed).body, "see [[B]]");
  EXPECT_EQ(reread(unrelated).updated_at, "2020-01-01T00:00:00.000000Z");

  // A change of case alone is a rename too.
  Note plan = make("Plan");
  Note cites = make("Cites", "[[Plan]]");
  update_note(db(), plan.id, titled("plan")).value();
  EXPECT_EQ(reread(cites).body, "[[plan]]");
}

TEST_F(NotesTest, FailedRenameLeavesNothingBehind) {
  Note a = make("A");
  Note first = make("First", "[[A]]");
  Note second = make("Second", "[[A]]");
  exec(
      fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF body ON notes WHEN old.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  second.id));
  auto r = update_note(db(), a.id, titled("B"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(reread(a), a);
  EXPECT_EQ(reread(first), first);
  EXPECT_EQ(reread(second), second);
}

TEST_F(NotesTest, ConflictCopies) {
  NoteEdit edit;
  edit.title = "Ideas";
  edit.folder = "Thesis";
  edit.source_id.emplace("src");
  Note note = create_note_row(db(), edit).value();

  Note copy = insert_conflict_copy(db(), note, "their text").value();
  std::string date = copy.created_at.substr(0, 10);
  EXPECT_EQ(copy.title, fmt::format("Ideas (conflict {})", date));
  EXPECT_EQ(copy.body, "their text");
  EXPECT_EQ(copy.folder, "Thesis");
  EXPECT_EQ(copy.source_id, std::optional<std::string>("src"));
  EXPECT_NE(copy.id, note.id);
  EXPECT_EQ(insert_conflict_copy(db(), note, "again").value().title,
            fmt::format("Ideas (conflict {}) 2", date));

  Note longest = make(std::string(190, 'x'));
  EXPECT_TRUE(fails_with(insert_conflict_copy(db(), longest, "t"), CoreErrorKind::Invalid,
                         "a note's title is at most 200 characters"));
}

TEST_F(NotesTest, ListOrderSearchAndFolders) {
  Note a = make("Alpha", "100% sure", "Thesis");
  Note b = make("Beta", "snake_case word", "Thesis/Ch 2");
  Note c = make("Gamma", "# Heading\nplain", "Thesis2");
  Note d = make("Delta", "x", "");
  set_folder(make("Trashed", "100% sure"), ".trash/Thesis");
  set_updated(a, "2025-01-01T00:00:00.000000Z");
  set_updated(b, "2025-01-03T00:00:00.000000Z");
  set_updated(c, "2025-01-02T00:00:00.000000Z");
  set_updated(d, "2025-01-02T00:00:00.000000Z");
  exec(fmt::format("UPDATE notes SET pinned = 1 WHERE id = '{}'", a.id));

  auto ids = [](const std::vector<NoteSummary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.title);
    return out;
  };
  auto all = query_notes(db(), std::nullopt, std::nullopt).value();
  // Pinned first, then newest, then by id (Gamma was made before Delta).
  EXPECT_THAT(ids(all), ElementsAre("Alpha", "Beta", "Gamma", "Delta"));
  EXPECT_EQ(all[2].preview, "Heading plain");

  EXPECT_THAT(ids(query_notes(db(), " 100% ", std::nullopt).value()), ElementsAre("Alpha"));
  EXPECT_THAT(ids(query_notes(db(), "e_c", std::nullopt).value()), ElementsAre("Beta"));
  EXPECT_THAT(ids(query_notes(db(), "%", std::nullopt).value()), ElementsAre("Alpha"));
  EXPECT_THAT(ids(query_notes(db(), "GAMMA", std::nullopt).value()), ElementsAre("Gamma"));
  EXPECT_THAT(ids(query_notes(db(), std::nullopt, "Thesis").value()), ElementsAre("Alpha", "Beta"));
  EXPECT_THAT(ids(query_notes(db(), "word", "Thesis").value()), ElementsAre("Beta"));
  EXPECT_EQ(query_notes(db(), std::nullopt, "").value().size(), 4u);
}

TEST_F(NotesTest, Backlinks) {
  Note target = make("Graph Theory", "the target links [[Graph Theory]] itself");
  Note upper = make("Upper", "intro\nsee [[GRAPH theory|the graph]] here");
  Note heading = make("Heading", "[[graph theory#Trees]]");
  make("Spaced", "[[ Graph Theory]] is not found");
  make("Longer", "[[Graph Theory 2]] only");
  Note trashed = make("Trashed", "[[Graph Theory]]");
  set_folder(trashed, ".trash");
  set_updated(upper, "2025-01-02T00:00:00.000000Z");
  set_updated(heading, "2025-01-03T00:00:00.000000Z");

  auto links = find_note_backlinks(db(), target.id);
  ASSERT_TRUE(links) << links.error().display();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].title, "Heading");
  EXPECT_EQ((*links)[1].title, "Upper");
  EXPECT_EQ((*links)[1].preview, "intro see GRAPH theory|the graph here");

  // A trashed note is still a valid target.
  Note trashed_target = make("Bin note", "");
  set_folder(trashed_target, ".trash");
  make("Links bin", "[[bin note]]");
  EXPECT_EQ(find_note_backlinks(db(), trashed_target.id).value().size(), 1u);

  EXPECT_TRUE(fails_with(find_note_backlinks(db(), "gone"), CoreErrorKind::NotFound, "note gone"));
}

TEST_F(NotesTest, WritesFailOnAPoisonedLock) {
  Note n = make("Plan");
  poison();
  EXPECT_TRUE(fails_with(create_note_row(db(), {}), CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_TRUE(fails_with(update_note(db(), n.id, {}), CoreErrorKind::Invalid, "database lock poisoned"));
}

}  // namespace
}  // namespace quilo::core
