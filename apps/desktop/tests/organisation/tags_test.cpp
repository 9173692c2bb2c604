// Tags through the dispatcher: names and colours as the user types them, case clashes,
// counts that leave the trash out, and putting tags on many sources at once.
#include <future>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"

namespace quilo::desktop::testing {
namespace {

class TagCommandsTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
  }
  std::string create(std::string_view name, Json color = nullptr) {
    Json args{{"name", name}};
    if (!color.is_null()) args["color"] = color;
    return ok("create_tag", args).value("id", "");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : ok("list_tags")) out.push_back(t["name"].get<std::string>());
    return out;
  }
};

TEST_F(TagCommandsTest, NamesAreCleanedListedInNameOrderAndCountOnlyLiveSources) {
  EXPECT_EQ(ok("list_tags"), Json::array());
  auto tag = ok("create_tag", {{"name", "  machine \t  learning "}, {"color", " #3366FF "}});
  EXPECT_EQ(tag["name"], "machine learning");
  EXPECT_EQ(tag["color"], "#3366ff");
  EXPECT_EQ(tag["source_count"], 0);
  // The record's members in the order the interface reads them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tag.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "source_count"}));

  create("gamma");
  create("Beta");
  create("alpha");
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Beta", "gamma", "machine learning"}));

  auto live = add_source();
  auto trashed = add_source();
  ok("tag_sources", {{"tagId", tag["id"]}, {"sourceIds", {live, trashed}}});
  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + trashed + "'");
  // Renaming and recolouring answer the tag's current count, which leaves the trash out.
  auto renamed = ok("rename_tag", {{"id", tag["id"]}, {"name", "ML"}});
  EXPECT_EQ(renamed["source_count"], 1);
  auto recoloured = ok("set_tag_color", {{"id", tag["id"]}});
  EXPECT_EQ(recoloured["color"], nullptr);
  EXPECT_EQ(recoloured["source_count"], 1);
}

TEST_F(TagCommandsTest, BadNamesAndColoursAreRefusedAndNothingIsStored) {
  std::string letters120, letters121;
  for (int i = 0; i < 120; ++i) letters120 += "é";
  letters121 = letters120 + "é";
  std::string spaced = "word" + std::string(40, ' ') + std::string(115, 'x');  // 120 once cleaned
  struct Case {
    Json args;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {{{"name", " \t\n "}}, "invalid input: a tag needs a name"},
      {{{"name", ""}, {"color", "red"}}, "invalid input: a tag needs a name"},
      {{{"name", letters120}}, std::nullopt},
      {{{"name", letters121}}, "invalid input: a tag name can be at most 120 characters"},
      {{{"name", spaced}}, std::nullopt},
      {{{"name", "c1"}, {"color", "red"}}, "invalid input: color red: use #rrggbb"},
      {{{"name", "c2"}, {"color", " #36f "}}, "invalid input: color #36f: use #rrggbb"},
      {{{"name", "c3"}, {"color", "#3366ffcc"}}, "invalid input: color #3366ffcc: use #rrggbb"},
      {{{"name", "c4"}, {"color", "3366ff"}}, "invalid input: color 3366ff: use #rrggbb"},
      {{{"name", "c5"}, {"color", "  "}}, std::nullopt},
      {{{"name", "c6"}, {"color", nullptr}}, std::nullopt},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    auto r = call("create_tag", c.args);
    if (c.error) {
      EXPECT_EQ(r.value, command_error("invalid", *c.error)) << c.args.dump();
    } else {
      EXPECT_TRUE(r.ok) << c.args.dump() << " " << r.value.dump();
      EXPECT_EQ(r.value["color"], nullptr);
      ++stored;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), static_cast<std::int64_t>(stored));
}

TEST_F(TagCommandsTest, NamesClashIgnoringAsciiCaseOnly) {
  auto ml = create("ML");
  auto other = create("Statistics");
  EXPECT_EQ(call("create_tag", {{"name", "ml"}}).value,
            command_error("conflict", "already exists: a tag named ml already exists"));
  // Only the 26 ASCII letters fold: Ö and ö are two names.
  create("Ö");
  create("ö");
  // A tag may take its own name in another case, but not another tag's in any case.
  EXPECT_EQ(ok("rename_tag", {{"id", ml}, {"name", "mL"}})["name"], "mL");
  EXPECT_EQ(call("rename_tag", {{"id", ml}, {"name", "STATISTICS"}}).value,
            command_error("conflict", "already exists: a tag named STATISTICS already exists"));
  // The clash is reported before the missing tag.
  EXPECT_EQ(call("rename_tag", {{"id", "nope"}, {"name", "statistics"}}).value,
            command_error("conflict", "already exists: a tag named statistics already exists"));
  EXPECT_EQ(value<std::string>("SELECT name FROM tags WHERE id = ?1", other), "Statistics");
}

TEST_F(TagCommandsTest, ConcurrentCreatesOfOneNameMakeOneTag) {
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("create_tag", {{"name", i % 2 ? "Thesis" : "THESIS"}});
    }));
  int made = 0, refused = 0;
  for (auto& c : calls) {
    auto r = c.get();
    if (r.ok) ++made;
    else if (r.kind() == "conflict") ++refused;
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
}

TEST_F(TagCommandsTest, AnIdThatNamesNoTagIsNotFound) {
  auto id = create("gone");
  ok("delete_tag", {{"id", id}});
  for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
           {"rename_tag", {{"id", id}, {"name", "back"}}},
           {"set_tag_color", {{"id", id}, {"color", "#000000"}}},
           {"delete_tag", {{"id", id}}},
           {"tag_sources", {{"tagId", id}, {"sourceIds", Json::array()}}}}) {
    EXPECT_EQ(call(command, args).value, command_error("not_found", "not found: tag " + id)) << command;
  }
}

TEST_F(TagCommandsTest, DeletingATagTakesItsMembershipsButLeavesTheSources) {
  auto tag = create("reading group");
  auto a = add_source(), b = add_source();
  ok("tag_sources", {{"tagId", tag}, {"sourceIds", {a, b}}});
  EXPECT_EQ(ok("delete_tag", {{"id", tag}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);
}

TEST_F(TagCommandsTest, TaggingManySourcesIsAllOrNothing) {
  auto tag = create("to read");
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(add_source("Paper " + std::to_string(i)));
  ids.push_back(ids.front());  // a repeat is harmless
  ok("tag_sources", {{"tagId", tag}, {"sourceIds", ids}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 300);
  ok("tag_sources", {{"tagId", tag}, {"sourceIds", ids}});  // tagging again changes nothing
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 300);

  // A list whose third id names no source changes nothing at all.
  auto other = create("other");
  auto r = call("tag_sources", {{"tagId", other}, {"sourceIds", {ids[0], ids[1], "missing-id", ids[2]}}});
  EXPECT_EQ(r.value, command_error("not_found", "not found: source missing-id"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags WHERE tag_id = '" + other + "'"), 0);

  ok("untag_sources", {{"tagId", tag}, {"sourceIds", {ids[0], ids[1], "missing-id"}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_tags"), 298);
  // Untagging checks nothing.
  ok("untag_sources", {{"tagId", "no-such-tag"}, {"sourceIds", {ids[3]}}});
}

TEST_F(TagCommandsTest, ReadMarksAreSetClearedAndRolledBackTogether) {
  auto a = add_source(), b = add_source();
  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + b + "'");
  auto mark = [&](const std::string& id) {
    return value<std::string>("SELECT COALESCE(read_override, 'none') FROM sources WHERE id = ?1", id);
  };
  ok("set_read_override", {{"sourceIds", {a, b}}, {"read", true}});
  EXPECT_EQ(mark(a), "read");
  EXPECT_EQ(mark(b), "read") << "a source in the trash is marked too";
  ok("set_read_override", {{"sourceIds", {a}}, {"read", false}});
  EXPECT_EQ(mark(a), "unread");
  EXPECT_EQ(call("set_read_override", {{"sourceIds", {b, "nope"}}, {"read", false}}).value,
            command_error("not_found", "not found: source nope"));
  EXPECT_EQ(mark(b), "read");
  ok("set_read_override", {{"sourceIds", {a}}});  // no `read` clears, as null does
  EXPECT_EQ(mark(a), "none");
  ok("set_read_override", {{"sourceIds", {b}}, {"read", nullptr}});
  EXPECT_EQ(mark(b), "none");
}

TEST_F(TagCommandsTest, MalformedArgumentsAreRefusedBeforeAnyWork) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"create_tag", Json::object()},
      {"create_tag", {{"name", 3}}},
      {"create_tag", {{"name", "x"}, {"color", 7}}},
      {"tag_sources", {{"tagId", "t"}, {"sourceIds", "s"}}},
      {"tag_sources", {{"tagId", "t"}, {"sourceIds", {"a", 2}}}},
      {"set_read_override", {{"sourceIds", Json::array()}, {"read", "yes"}}},
      {"file_sources", {{"folderId", "f"}, {"sourceIds", Json::array()}}},
  };
  for (const auto& [command, args] : cases) {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command << args.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `")) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find("for command `" + command + "`"), std::string::npos);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 0);
}

}  // namespace
}  // namespace quilo::desktop::testing
