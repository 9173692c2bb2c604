// The library search through the dispatcher: scopes, limits, hostile query text (quotes,
// search-engine operators, CJK), places in the source, and the one usage event per search.
#include <set>
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/core/store/extracted.hpp"

namespace quilo::desktop::testing {
namespace {

struct RecordedUsage : org::UsageEvents {
  std::vector<org::SearchRunEvent> events;
  void search_run(const org::SearchRunEvent& event) override { events.push_back(event); }
};

class SearchCommandTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
    usage_ = std::make_shared<RecordedUsage>();
    services_->usage = usage_;
  }
  std::string add_with_chunks(std::string_view title, std::string_view kind,
                              std::vector<core::NewChunk> chunks) {
    auto id = add_source(title, kind);
    auto r = core::replace_chunks(db(), id, chunks);
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  static core::NewChunk chunk(std::string text, std::optional<std::int64_t> page = std::nullopt) {
    core::NewChunk c;
    c.text = std::move(text);
    c.token_count = 10;
    c.page_start = page;
    c.page_end = page;
    return c;
  }
  std::set<std::string> sources_found(const Json& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h["source_id"].get<std::string>());
    return out;
  }
  std::shared_ptr<RecordedUsage> usage_;
};

TEST_F(SearchCommandTest, HitsComeWithTheirSourceSnippetAndPage) {
  auto paper = add_with_chunks("Gradient methods", "pdf",
                               {chunk("An introduction to the library.", 1),
                                chunk("Stochastic gradient descent converges slowly on noisy problems.", 3)});
  auto hits = ok("search", {{"query", "gradient descent"}});
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  const auto& hit = hits[0];
  EXPECT_EQ(hit["source_id"], paper);
  EXPECT_EQ(hit["source_title"], "Gradient methods");
  EXPECT_EQ(hit["source_kind"], "pdf");
  EXPECT_EQ(hit["location"]["page_start"], 3);
  EXPECT_EQ(hit["location"]["label"], "p. 3");
  EXPECT_NE(hit["snippet"].get<std::string>().find("gradient descent"), std::string::npos);
  EXPECT_EQ(hit["similarity"], nullptr) << "without a model the search is keyword-only";
  EXPECT_EQ(hit["keyword"], true);
  EXPECT_TRUE(hit["score"].is_number());
  std::vector<std::string> keys;
  for (const auto& [k, v] : hit.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chunk_id", "source_id", "source_title", "source_kind", "heading",
                                      "text", "snippet", "location", "score", "similarity", "keyword"}));
  std::vector<std::string> location_keys;
  for (const auto& [k, v] : hit["location"].items()) location_keys.push_back(k);
  EXPECT_EQ(location_keys,
            (std::vector<std::string>{"page_start", "page_end", "start_ms", "end_ms", "anchor", "label"}));
  ASSERT_EQ(usage_->events.size(), 1u);
  EXPECT_EQ(usage_->events[0], (org::SearchRunEvent{"library", 1}));

  // A chunk without a page, time or anchor has an all-null location.
  add_with_chunks("Notes", "web", {chunk("Plain notes about convex optimisation.")});
  auto plain = ok("search", {{"query", "convex"}});
  ASSERT_EQ(plain.size(), 1u);
  for (const auto& [k, v] : plain[0]["location"].items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST_F(SearchCommandTest, QuotesOperatorsCjkAndNoHitsAreSearchTextNotSyntax) {
  add_with_chunks("Networks", "pdf",
                  {chunk("Deep neural networks learn layered representations."),
                   chunk("机器学习是人工智能的一个分支。"), chunk("東京の大学で研究する。")});
  struct Case {
    std::string query;
    std::size_t at_least;
  };
  const std::vector<Case> cases = {
      {"\"neural networks\"", 1},
      {"neural AND NOT networks OR (deep", 1},
      {"neural* -layered NEAR/2 \"", 1},
      {"columns:text MATCH 'x'; DROP TABLE chunks; --", 0},
      {"机器学习", 1},
      {"学", 1},
      {"東京", 1},
      {"quantum chromodynamics", 0},
      {"   ", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto r = call("search", {{"query", c.query}});
    ASSERT_TRUE(r.ok) << c.query << ": " << r.value.dump();
    EXPECT_GE(r.value.size(), c.at_least) << c.query;
    if (c.at_least == 0) { EXPECT_EQ(r.value, Json::array()) << c.query; }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 3) << "the text is still there";
  EXPECT_EQ(usage_->events.size(), cases.size());
  EXPECT_EQ(usage_->events.back(), (org::SearchRunEvent{"library", 0}));
}

TEST_F(SearchCommandTest, ScopesSelectLiveSourcesOnly) {
  auto paper = add_with_chunks("Paper", "pdf", {chunk("entropy of the paper")});
  auto draft = add_with_chunks("Draft", "draft", {chunk("entropy of my draft")});
  auto code = add_with_chunks("Code", "code", {chunk("entropy in code")});
  auto trashed = add_with_chunks("Trashed", "pdf", {chunk("entropy in the trash")});
  auto deep = add_with_chunks("Deep", "web", {chunk("entropy deep down")});
  auto under_deleted = add_with_chunks("Under deleted", "web", {chunk("entropy under a deleted folder")});
  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + trashed + "'");
  auto top = ok("create_folder", {{"name", "Top"}})["id"].get<std::string>();
  auto mid = ok("create_folder", {{"name", "Mid"}, {"parentId", top}})["id"].get<std::string>();
  auto low = ok("create_folder", {{"name", "Low"}, {"parentId", mid}})["id"].get<std::string>();
  auto dead = ok("create_folder", {{"name", "Dead"}, {"parentId", top}})["id"].get<std::string>();
  auto below_dead = ok("create_folder", {{"name", "Below"}, {"parentId", dead}})["id"].get<std::string>();
  ok("file_sources", {{"folderId", low}, {"sourceIds", {deep}}, {"keepOthers", true}});
  ok("file_sources", {{"folderId", below_dead}, {"sourceIds", {under_deleted}}, {"keepOthers", true}});
  ok("delete_folder", {{"id", dead}});
  auto tag = ok("create_tag", {{"name", "t"}})["id"].get<std::string>();
  ok("tag_sources", {{"tagId", tag}, {"sourceIds", {paper, trashed}}});

  using S = std::set<std::string>;
  const S library{paper, deep, under_deleted};
  struct Case {
    Json scope;
    S expected;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {nullptr, library, "library"},
      {{{"kind", "library"}}, library, "library"},
      {{{"kind", "anything"}}, library, "passages"},
      {{{"kind", "my_writing"}}, S{draft}, "passages"},
      {{{"kind", "my_code"}}, S{code}, "passages"},
      {{{"kind", "sources"}, {"ids", {draft, trashed, "nope"}}}, S{draft}, "passages"},
      {{{"kind", "sources"}, {"ids", Json::array()}}, S{}, "passages"},
      {{{"kind", "source"}, {"id", code}}, S{code}, "passages"},
      {{{"id", top}, {"kind", "folder"}, {"extra", 1}}, S{deep}, "passages"},
      {{{"kind", "folder"}, {"id", dead}}, S{}, "passages"},
      {{{"kind", "tag"}, {"id", tag}}, S{paper}, "passages"},
  };
  for (const auto& c : cases) {
    usage_->events.clear();
    Json args{{"query", "entropy"}};
    args["scope"] = c.scope;
    auto hits = ok("search", args);
    EXPECT_EQ(sources_found(hits), c.expected) << c.scope.dump();
    ASSERT_EQ(usage_->events.size(), 1u);
    EXPECT_EQ(usage_->events[0].kind, c.kind) << c.scope.dump();
  }
  // No scope key at all is the whole library too.
  EXPECT_EQ(sources_found(ok("search", {{"query", "entropy"}})), library);
}

TEST_F(SearchCommandTest, TheLimitIsClampedAndBadArgumentsAreRefused) {
  std::vector<core::NewChunk> chunks;
  for (int i = 0; i < 130; ++i) chunks.push_back(chunk("kernel methods part " + std::to_string(i)));
  add_with_chunks("Kernels", "pdf", chunks);
  EXPECT_EQ(ok("search", {{"query", "kernel"}}).size(), 20u);
  EXPECT_EQ(ok("search", {{"query", "kernel"}, {"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(ok("search", {{"query", "kernel"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("search", {{"query", "kernel"}, {"limit", 7}}).size(), 7u);
  EXPECT_EQ(ok("search", {{"query", "kernel"}, {"limit", 1000}}).size(), 100u);
  usage_->events.clear();
  const std::vector<std::pair<std::string, Json>> bad = {
      {"limit", -1},
      {"limit", 20.0},
      {"limit", "20"},
      {"scope", {{"kind", "Library"}}},
      {"scope", {{"kind", "folder"}}},
      {"scope", {{"kind", "sources"}, {"ids", "x"}}},
      {"scope", {{"id", "x"}}},
      {"scope", "library"},
      {"query", 5},
  };
  for (const auto& [key, v] : bad) {
    Json args{{"query", "kernel"}};
    args[key] = v;
    auto r = call("search", args);
    ASSERT_FALSE(r.ok) << args.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `" + key + "` for command `search`"))
        << r.value.dump();
  }
  EXPECT_TRUE(usage_->events.empty()) << "a refused search records nothing";
}

}  // namespace
}  // namespace quilo::desktop::testing
