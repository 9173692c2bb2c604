// The commands behind a source's details, duplicates and annotations, through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library_commands.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::testing {
namespace {

class MetadataCommands : public LibraryCommands {
 protected:
  std::string add_source(const std::string& id, const std::string& title, const std::string& kind = "pdf") {
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, title, id + ".pdf", id, ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    return id;
  }
  // A source whose stored copy `sources/<id>/<name>` holds `content`.
  std::string add_with_file(const std::string& id, const std::string& kind, const std::string& name,
                            const std::string& content) {
    const std::string relative = "sources/" + id + "/" + name;
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, "T", relative, id, ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    const auto file = db().dir() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return id;
  }
  void sql(const std::string& statement) {
    auto done = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY_VOID(c.exec(statement));
      return {};
    });
    ASSERT_TRUE(done) << statement;
  }
  std::string stored_annotations(const std::string& id) {
    auto text = db().read([&](core::Conn& c) {
      return c.query_value<std::string>("SELECT data_json FROM source_annotations WHERE source_id = ?1", id);
    });
    return text && *text ? **text : std::string("<none>");
  }
};

TEST_F(MetadataCommands, AnnotationsAreStoredWholeInKeyOrderAndReadBack) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":null})"));
  // An id that matches no source reads as no document, not as an error.
  EXPECT_EQ(call("get_annotations", {{"sourceId", "no-such-source"}}), Json::parse(R"({"ok":null})"));

  Json sent = Json::parse(
      R"({"v":1,"strokes":[{"id":"s1","w":2}],"highlights":[{"id":"h2","z":0,"a":1},{"id":"h1"}]})");
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", sent}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(stored_annotations(a),
            R"({"highlights":[{"a":1,"id":"h2","z":0},{"id":"h1"}],"strokes":[{"id":"s1","w":2}],"v":1})");
  Json back = call("get_annotations", {{"sourceId", a}})["ok"];
  EXPECT_EQ(back.dump(),
            R"({"highlights":[{"a":1,"id":"h2","z":0},{"id":"h1"}],"strokes":[{"id":"s1","w":2}],"v":1})");

  // A later save replaces the whole document; the source keeps one row.
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", Json::object()}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":{}})"));
  auto rows = db().read([&](core::Conn& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM source_annotations WHERE source_id = ?1", a);
  });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 1);

  // A source in the trash is saved to like any other.
  ASSERT_TRUE(core::soft_delete_source(db(), a));
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", {{"v", 1}}}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":{"v":1}})"));
}

TEST_F(MetadataCommands, AnnotationsThatCannotBeStoredLeaveTheDocumentAsItWas) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  ASSERT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", {{"v", 1}}}}),
            Json::parse(R"({"ok":null})"));

  for (const Json& not_object : {Json::array(), Json("text"), Json(nullptr), Json(3), Json(true)}) {
    EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", not_object}}),
              invalid("annotations must be a JSON object"))
        << not_object;
  }
  // {"p":"…"} is 8 bytes around the text: exactly the limit is stored, one byte more is not.
  const std::size_t limit = 8'388'608;
  EXPECT_EQ(
      call("save_annotations", {{"sourceId", a}, {"annotations", {{"p", std::string(limit - 8, 'x')}}}}),
      Json::parse(R"({"ok":null})"));
  EXPECT_EQ(stored_annotations(a).size(), limit);
  EXPECT_EQ(
      call("save_annotations", {{"sourceId", a}, {"annotations", {{"p", std::string(limit - 7, 'x')}}}}),
      invalid("annotations are 8388609 bytes; the limit is 8388608"));
  EXPECT_EQ(stored_annotations(a).size(), limit);

  EXPECT_EQ(call("save_annotations", {{"sourceId", "no-such-source"}, {"annotations", Json::object()}}),
            not_found("source no-such-source"));
  EXPECT_EQ(stored_annotations("no-such-source"), "<none>");

  // A missing argument is refused by the decoder with its plain sentence.
  Json missing = call("save_annotations", {{"sourceId", a}});
  ASSERT_TRUE(missing["err"].is_string()) << missing;
  EXPECT_TRUE(missing["err"].get<std::string>().starts_with(
      "invalid args `annotations` for command `save_annotations`"))
      << missing;
}

TEST_F(MetadataCommands, StoredAnnotationsThatAreNotJsonAreReported) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  ASSERT_TRUE(db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY_VOID(c.execute(
        "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES (?1, '{\"v\":', 'x')", a));
    return {};
  }));
  Json broken = call("get_annotations", {{"sourceId", a}});
  EXPECT_EQ(broken["err"]["kind"], "invalid") << broken;
  EXPECT_TRUE(broken["err"]["message"].get<std::string>().starts_with("invalid input: stored annotations: "))
      << broken;
}

TEST_F(MetadataCommands, WithoutASignedInProfileNothingRuns) {
  std::filesystem::remove(*state_->profile_path);
  EXPECT_EQ(call("get_annotations", {{"sourceId", "a"}}), not_found("signed-in profile"));
  EXPECT_EQ(call("save_annotations", {{"sourceId", "a"}, {"annotations", Json::object()}}),
            not_found("signed-in profile"));
}

TEST_F(MetadataCommands, DetailsSayWhereTheFileIsShowItAndHowMuchItWasRead) {
  const std::string id =
      add_with_file("0192a000-0000-7000-8000-00000000000a", "pdf", "paper.pdf", "%PDF-1.4");
  const auto file = db().dir() / "sources" / id / "paper.pdf";
  EXPECT_EQ(call("source_location", {{"id", id}}), (Json{{"ok", file.string()}}));

  EXPECT_EQ(call("reading_stats", {{"id", id}}),
            Json::parse(R"({"ok":{"total_active_seconds":0,"session_count":0,"last_read_at":null}})"));
  // A session still open counts its time but gives no last reading.
  sql("INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES ('r1', '" + id +
      "', '2026-01-01T10:00:00.000000Z', 30)");
  EXPECT_EQ(call("reading_stats", {{"id", id}}),
            Json::parse(R"({"ok":{"total_active_seconds":30,"session_count":1,"last_read_at":null}})"));
  sql("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) VALUES ('r2', '" +
      id + "', '2026-01-02T10:00:00.000000Z', '2026-01-02T10:05:00.000000Z', 300)");
  EXPECT_EQ(
      call("reading_stats", {{"id", id}}),
      Json::parse(
          R"({"ok":{"total_active_seconds":330,"session_count":2,"last_read_at":"2026-01-02T10:05:00.000000Z"}})"));

  EXPECT_EQ(call("reveal_source", {{"id", id}}), Json::parse(R"({"ok":null})"));
  ASSERT_EQ(backend_.launched().size(), 1u);
  EXPECT_EQ(backend_.launched()[0][9], "['file://" + file.string() + "']");
  // A file that went away is the shell's failure, not the library's.
  std::filesystem::remove(file);
  Json gone = call("reveal_source", {{"id", id}});
  EXPECT_EQ(gone["err"]["kind"], "io") << gone;
  EXPECT_EQ(backend_.launched().size(), 1u);

  // A source in the trash answers all three; one without a file has no location to show.
  ASSERT_TRUE(core::soft_delete_source(db(), id));
  EXPECT_EQ(call("reading_stats", {{"id", id}})["ok"]["session_count"], 2);
  sql("UPDATE sources SET file_path = NULL WHERE id = '" + id + "'");
  EXPECT_EQ(call("source_location", {{"id", id}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("reveal_source", {{"id", id}}), not_found("file for source " + id));

  for (const char* command : {"source_location", "reading_stats", "reveal_source"})
    EXPECT_EQ(call(command, {{"id", "nope"}}), not_found("source nope")) << command;
}

TEST_F(MetadataCommands, TextOfAWebPageWithItsHighlightsPlacedAgain) {
  const std::string page = add_with_file("0192a000-0000-7000-8000-00000000000b", "web", "page.html",
                                         "<p>Hello <b>world</b></p><p>Next</p>");
  Json anchor = call("make_text_anchor", {{"id", page}, {"start", 5}, {"end", 11}});
  EXPECT_EQ(
      anchor,
      Json::parse(R"({"ok":{"quote":"world","prefix":"Hello ","suffix":"\nNext","start":6,"end":11}})"));

  Json highlight = anchor["ok"];
  highlight["kind"] = "text";
  highlight["id"] = "h1";
  Json document{{"v", 1},
                {"strokes", Json::array()},
                {"highlights", Json::array({highlight, {{"kind", "page"}, {"id", "p1"}}})}};
  ASSERT_EQ(call("save_annotations", {{"sourceId", page}, {"annotations", document}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(
      call("read_source_text", {{"id", page}}),
      Json::parse(
          R"({"ok":{"kind":"web","text":"Hello world\nNext","blocks":[{"start":0,"end":11},{"start":12,"end":16}],)"
          R"("placements":[{"id":"h1","start":6,"end":11,"how":"offset"}]}})"));

  EXPECT_EQ(call("make_text_anchor", {{"id", page}, {"start", 11}, {"end", 12}}),
            invalid("nothing selected to highlight"));
  const std::string pdf =
      add_with_file("0192a000-0000-7000-8000-00000000000c", "pdf", "paper.pdf", "%PDF-1.4");
  EXPECT_EQ(call("read_source_text", {{"id", pdf}}), invalid("a pdf source has no text to highlight"));
  Json negative = call("make_text_anchor", {{"id", page}, {"start", -1}, {"end", 3}});
  ASSERT_TRUE(negative["err"].is_string()) << negative;
  EXPECT_TRUE(
      negative["err"].get<std::string>().starts_with("invalid args `start` for command `make_text_anchor`"));
}

}  // namespace
}  // namespace quilo::desktop::testing
