// The home screen through the dispatcher: saved reading positions, the overview's two lists,
// the library graph and the library profile.
#include <map>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/core/store/home.hpp"

namespace quilo::desktop::testing {
namespace {

class HomeCommandsTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
  }
  void session(const std::string& source, std::string started, std::optional<std::string> ended,
               std::int64_t active = 0) {
    exec("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) VALUES ('" +
         base::new_uuid_v7() + "', '" + source + "', '" + started + "', " +
         (ended ? "'" + *ended + "'" : "NULL") + ", " + std::to_string(active) + ")");
  }
  void position(const std::string& source, std::string json, std::string at) {
    exec("UPDATE sources SET last_position_json = '" + json + "', last_position_at = '" + at +
         "' WHERE id = '" + source + "'");
  }
  void trash(const std::string& id) {
    exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + id + "'");
  }
};

TEST_F(HomeCommandsTest, APositionIsStoredCompactWithItsTime) {
  auto id = add_source();
  auto stored = [&] {
    return value<std::string>("SELECT last_position_json FROM sources WHERE id = ?1", id);
  };
  EXPECT_EQ(ok("save_reading_position", {{"sourceId", id}, {"position", {{"page", 4}}}}), nullptr);
  EXPECT_EQ(stored(), R"({"page":4,"ms":null,"anchor":null})");
  auto at = value<std::string>("SELECT last_position_at FROM sources WHERE id = ?1", id);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->ends_with("Z") && at->find('T') == 10) << *at;
  EXPECT_TRUE(base::parse_rfc3339(*at)) << *at;

  const std::vector<std::pair<Json, std::string>> accepted = {
      {Json::object(), R"({"page":null,"ms":null,"anchor":null})"},
      {{{"page", 0}, {"ms", 0}, {"other", true}}, R"({"page":0,"ms":0,"anchor":null})"},
      {{{"anchor", "methods"}, {"ms", nullptr}}, R"({"page":null,"ms":null,"anchor":"methods"})"},
      {Json::array({12, 90500, "h2"}), R"({"page":12,"ms":90500,"anchor":"h2"})"},
      {Json::array({nullptr, 3000}), R"({"page":null,"ms":3000,"anchor":null})"},
  };
  for (const auto& [p, text] : accepted) {
    ok("save_reading_position", {{"sourceId", id}, {"position", p}});
    EXPECT_EQ(stored(), text) << p.dump();
  }
  // A negative place is refused and the last position stays.
  auto r = call("save_reading_position", {{"sourceId", id}, {"position", {{"page", -1}}}});
  EXPECT_EQ(r.value["kind"], "invalid");
  EXPECT_TRUE(r.message().starts_with("invalid input: reading position ")) << r.message();
  EXPECT_NE(r.message().find("-1"), std::string::npos);
  EXPECT_EQ(stored(), R"({"page":null,"ms":3000,"anchor":null})");

  for (const auto& bad : std::vector<Json>{
           {{"ms", 1.5}}, {{"page", "4"}}, {{"anchor", 4}}, Json::array({1, 2, "a", 4}), "page 4", 4}) {
    auto refused = call("save_reading_position", {{"sourceId", id}, {"position", bad}});
    ASSERT_TRUE(refused.value.is_string()) << bad.dump() << refused.value.dump();
    EXPECT_TRUE(refused.value.get<std::string>().starts_with(
        "invalid args `position` for command `save_reading_position`"))
        << refused.value.dump();
  }
  EXPECT_EQ(call("save_reading_position", {{"sourceId", "nope"}, {"position", {{"page", 1}}}}).value,
            command_error("not_found", "not found: source nope"));
  trash(id);
  ok("save_reading_position", {{"sourceId", id}, {"position", {{"page", 9}}}});
  EXPECT_EQ(stored(), R"({"page":9,"ms":null,"anchor":null})") << "a trashed source keeps its place too";
}

TEST(PositionTimeTest, TheFractionIsWrittenOnlyWhenItIsNotZero) {
  auto at = [](std::string_view text) { return *base::parse_rfc3339(text); };
  EXPECT_EQ(core::position_time_text(at("2026-03-01T12:00:00Z")), "2026-03-01T12:00:00Z");
  EXPECT_EQ(core::position_time_text(at("2026-03-01T12:00:00.5Z")), "2026-03-01T12:00:00.5Z");
  EXPECT_EQ(core::position_time_text(at("2026-03-01T12:00:00.000120Z")), "2026-03-01T12:00:00.00012Z");
}

TEST_F(HomeCommandsTest, TheOverviewOfAnEmptyLibraryIsTwoEmptyLists) {
  EXPECT_EQ(ok("home_overview"),
            (Json{{"continue_reading", Json::array()}, {"recently_added", Json::array()}}));
}

TEST_F(HomeCommandsTest, ContinueReadingTakesTheLaterOfPositionAndSession) {
  auto position_only = add_source("position only");
  auto sessions_only = add_source("sessions only");
  auto session_later = add_source("session later");
  auto position_later = add_source("position later");
  auto broken = add_source("broken position");
  auto never = add_source("never opened");
  auto trashed = add_source("trashed");
  auto draft = add_source("draft", "draft");
  position(position_only, R"({"page":4,"ms":null,"anchor":null})", "2026-03-01T09:00:00Z");
  session(sessions_only, "2026-03-01T08:00:00Z", "2026-03-01T08:30:00Z");
  session(sessions_only, "2026-03-01T08:40:00Z", std::nullopt);  // still open: its start counts
  position(session_later, R"({"page":2})", "2026-03-01T10:05:00Z");
  session(session_later, "2026-03-01T10:00:00Z", "2026-03-01T10:07:00Z");
  position(position_later, R"([1, 5000])", "2026-03-01T10:09:00.5Z");
  session(position_later, "2026-03-01T10:00:00Z", "2026-03-01T10:07:00Z");
  position(broken, "{not json", "2026-03-01T07:00:00Z");
  position(trashed, R"({"page":1})", "2026-03-01T11:00:00Z");
  trash(trashed);
  session(draft, "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z");

  auto overview = ok("home_overview");
  std::vector<std::string> order;
  std::map<std::string, Json> items;
  for (const auto& item : overview["continue_reading"]) {
    order.push_back(item["source_id"]);
    items[item["source_id"]] = item;
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{position_later, session_later, position_only, sessions_only, broken}));
  EXPECT_EQ(items[position_later]["last_read_at"], "2026-03-01T10:09:00.5Z");
  EXPECT_EQ(items[position_later]["position"], (Json{{"page", 1}, {"ms", 5000}, {"anchor", nullptr}}));
  EXPECT_EQ(items[session_later]["last_read_at"], "2026-03-01T10:07:00Z");
  EXPECT_EQ(items[position_only]["position"], (Json{{"page", 4}, {"ms", nullptr}, {"anchor", nullptr}}));
  EXPECT_EQ(items[sessions_only]["last_read_at"], "2026-03-01T08:40:00Z");
  EXPECT_EQ(items[sessions_only]["position"], nullptr);
  EXPECT_EQ(items[broken]["position"], nullptr);
  EXPECT_FALSE(items.contains(never));
  for (const auto& id : overview["recently_added"]) {
    EXPECT_NE(id, trashed);
    EXPECT_NE(id, draft);
  }
}

TEST_F(HomeCommandsTest, ListsAreCutAndTiesGoToTheHigherId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(add_source("Paper " + std::to_string(i)));
  for (int i = 0; i < 9; ++i)
    exec("UPDATE sources SET added_at = '2026-02-0" + std::to_string(i + 1) + "T00:00:00Z' WHERE id = '" +
         ids[i] + "'");
  exec("UPDATE sources SET added_at = 'yesterday' WHERE id = '" + ids[8] + "'");  // unreadable goes last
  exec("UPDATE sources SET added_at = '2026-02-01T00:00:00' WHERE id = '" + ids[7] +
       "'");  // no zone: unreadable
  for (int i = 0; i < 7; ++i) session(ids[i], "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z");

  auto overview = ok("home_overview");
  std::vector<std::string> added = overview["recently_added"];
  // Newest first: 6 … 0, then the two unreadable ones by id, higher first; eight kept.
  EXPECT_EQ(added,
            (std::vector<std::string>{ids[6], ids[5], ids[4], ids[3], ids[2], ids[1], ids[0], ids[8]}));
  std::vector<std::string> reading;
  for (const auto& item : overview["continue_reading"]) reading.push_back(item["source_id"]);
  EXPECT_EQ(reading, (std::vector<std::string>{ids[6], ids[5], ids[4], ids[3], ids[2]}));
}

class GraphCommandTest : public HomeCommandsTest {
 protected:
  void reference(const std::string& from, int position, const std::string& to) {
    exec("INSERT INTO source_references (source_id, position, raw, cited_source_id) VALUES ('" + from +
         "', " + std::to_string(position) + ", 'ref', '" + to + "')");
  }
  std::string draft_citing(const std::vector<std::string>& cited, bool deleted = false) {
    auto own = add_source("My draft", "draft");
    auto draft = base::new_uuid_v7();
    exec(
        "INSERT INTO drafts (id, kind, title, path, source_id, created_at, updated_at, deleted_at) VALUES ('" +
        draft + "', 'markdown', 'My draft', '/drafts/" + draft + "', '" + own +
        "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', " +
        (deleted ? "'2026-01-02T00:00:00Z'" : "NULL") + ")");
    for (const auto& c : cited)
      exec("INSERT INTO draft_citations (draft_id, source_id) VALUES ('" + draft + "', '" + c + "')");
    return own;
  }
};

TEST_F(GraphCommandTest, AnEmptyLibraryHasAnEmptyGraph) {
  EXPECT_EQ(ok("library_graph"),
            (Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"topics", Json::array()}}));
}

TEST_F(GraphCommandTest, NodesEdgesStatusesTopicsAndDegrees) {
  auto a = add_source("A"), b = add_source("B"), c = add_source("C");
  auto gone = add_source("Gone");
  auto code = add_source("Code", "code");
  trash(gone);
  reference(a, 0, b);
  reference(a, 1, b);  // named twice: one edge
  reference(a, 2, c);
  reference(a, 3, a);  // itself: no edge
  reference(a, 4, gone);
  reference(a, 5, code);
  reference(c, 0, a);
  auto writing = draft_citing({b, gone});
  draft_citing({gone});                 // cites only the trash: not in the graph
  draft_citing({a}, /*deleted=*/true);  // a trashed draft: not in the graph
  exec("UPDATE sources SET read_override = 'unread' WHERE id = '" + a + "'");
  session(a, "2026-03-01T00:00:00Z", "2026-03-01T10:00:00Z", 36000);
  session(b, "2026-03-01T00:00:00Z", "2026-03-01T00:10:00Z", 599);
  session(c, "2026-03-01T00:00:00Z", "2026-03-01T00:10:00Z", 600);
  exec(R"(INSERT INTO settings (key, value_json) VALUES ('library_profile', '{"themes":[)"
       R"({"label":"Optics","keywords":["light"],"source_ids":["x"],"sources":1,"read":0},)"
       R"({"label":"Graphs","keywords":["graph"],"source_ids":[")" +
       b +
       R"("],"sources":1,"read":0},)"
       R"({"label":"Nets","keywords":["net"],"source_ids":[")" +
       b +
       R"(","x"],"sources":2,"read":0}],"source_count":3,"computed_at":"2026-03-01T00:00:00.000000Z"}'))");

  auto graph = ok("library_graph");
  EXPECT_EQ(graph["topics"], (Json{"Optics", "Graphs", "Nets"}));
  std::vector<std::string> node_ids;
  std::map<std::string, Json> nodes;
  for (const auto& n : graph["nodes"]) {
    node_ids.push_back(n["id"]);
    nodes[n["id"]] = n;
  }
  // Library sources newest first, then the drafts that cite them.
  EXPECT_EQ(node_ids, (std::vector<std::string>{c, b, a, writing}));
  EXPECT_EQ(nodes[a]["status"], "unread");
  EXPECT_EQ(nodes[b]["status"], "skimmed");
  EXPECT_EQ(nodes[c]["status"], "read");
  EXPECT_EQ(nodes[b]["topic"], 1);
  EXPECT_EQ(nodes[a]["topic"], nullptr);
  EXPECT_EQ(nodes[a]["degree"], 3);  // cites b and c, cited by c
  EXPECT_EQ(nodes[b]["degree"], 2);  // cited by a and by the draft
  EXPECT_EQ(nodes[writing]["kind"], "draft");
  std::vector<std::string> keys;
  for (const auto& [k, v] : nodes[a].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "authors", "year", "added_at",
                                            "folder_ids", "section", "status", "topic", "degree"}));

  Json expected_edges = Json::array();
  auto edge = [](const std::string& s, const std::string& t, const char* kind) {
    return Json{{"source", s}, {"target", t}, {"kind", kind}, {"weight", 1.0}};
  };
  std::vector<std::pair<std::string, std::string>> cites{{a, b}, {a, c}, {c, a}};
  std::sort(cites.begin(), cites.end());
  for (const auto& [s, t] : cites) expected_edges.push_back(edge(s, t, "cites"));
  expected_edges.push_back(edge(writing, b, "writes"));
  EXPECT_EQ(graph["edges"], expected_edges);
}

TEST_F(HomeCommandsTest, TheStoredProfileIsAnsweredElseComputed) {
  const std::string stored =
      R"({"themes":[{"label":"Optics","keywords":["light","lens"],"source_ids":["s1"],"sources":1,"read":1}],)"
      R"("source_count":7,"computed_at":"2026-03-01T00:00:00.000000Z"})";
  exec("INSERT INTO settings (key, value_json) VALUES ('library_profile', '" + stored + "')");
  add_source("added after the profile");
  EXPECT_EQ(ok("library_profile"), Json::parse(stored));
  EXPECT_EQ(value<std::string>("SELECT value_json FROM settings WHERE key = 'library_profile'"), stored);

  exec(R"(UPDATE settings SET value_json = '{"themes":[],"source_count":0,"computed_at":"x"}')");
  EXPECT_EQ(ok("library_profile")["themes"], Json::array());

  // A value that is no profile is computed again; this library (no vectors) yields none.
  exec(R"(UPDATE settings SET value_json = '{"themes":[{"label":' WHERE key = 'library_profile')");
  EXPECT_EQ(ok("library_profile"), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'library_profile'"), 0);
  EXPECT_EQ(ok("library_profile"), nullptr);
}

}  // namespace
}  // namespace quilo::desktop::testing
