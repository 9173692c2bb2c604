// The commands behind a source's details, duplicates and annotations, through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "library_commands.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::testing {
namespace {

class MetadataCommands : public LibraryCommands {
 protected:
  std::string add_source(const std::string& id, const std::string& title, const std::string& kind = "pdf") {
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, title, id + ".pdf", "", ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    return id;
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

}  // namespace
}  // namespace quilo::desktop::testing
