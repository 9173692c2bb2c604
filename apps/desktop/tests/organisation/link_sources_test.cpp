// Adding links and refreshing link sources through the dispatcher, with the intake jobs
// recorded instead of run (nothing is fetched).
#include <string>
#include <vector>

#include "organisation/fixture.hpp"
#include "quilo/base/error.hpp"

namespace quilo::desktop::testing {
namespace {

struct RecordedJobs : org::SourceJobs {
  std::vector<std::string> started;
  void start_source(const core::Db&, const core::Source& source) override { started.push_back(source.id); }
  void cancel_source_job(std::string_view) override {}
  core::Result<core::Source> requeue_source(const core::Db& db, std::string_view id) override {
    QUILO_TRY_VOID(core::set_index_status(db, id, core::IndexStatus::Pending));
    started.emplace_back(id);
    return core::source_by_id(db, id);
  }
};

class LinkSourcesTest : public OrganisationTest {
 protected:
  void SetUp() override {
    OrganisationTest::SetUp();
    sign_in();
    jobs_ = std::make_shared<RecordedJobs>();
    services_->jobs = jobs_;
  }
  std::shared_ptr<RecordedJobs> jobs_;
};

TEST_F(LinkSourcesTest, APageAPdfAndAVideoAreAddedAndQueued) {
  struct Case {
    std::string url;
    std::string kind;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"https://www.debian.org/doc/manuals/debian-faq/", "web", std::nullopt},
      {"https://www.debian.org/doc/manuals/debian-reference/debian-reference.en.pdf", "pdf", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube", "YouTube video"},
  };
  for (const auto& c : cases) {
    auto added = ok("add_link", {{"url", c.url}});
    ASSERT_TRUE(added.is_object()) << c.url;
    EXPECT_EQ(added["duplicate"], false) << c.url;
    const auto& source = added["source"];
    EXPECT_EQ(source["kind"], c.kind) << c.url;
    EXPECT_EQ(source["index_status"], "pending");
    EXPECT_FALSE(source["url"].is_null());
    if (c.title) EXPECT_EQ(source["title"], *c.title);
    ASSERT_FALSE(jobs_->started.empty());
    EXPECT_EQ(jobs_->started.back(), source["id"]) << "its intake job was started";
    std::vector<std::string> keys;
    for (const auto& [k, v] : added.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "duplicate"}));
  }
  EXPECT_EQ(jobs_->started.size(), 3u);
}

TEST_F(LinkSourcesTest, TheSameLinkAgainIsADuplicateAndATrashedOneComesBack) {
  auto first = ok("add_link", {{"url", "https://example.org/articles/quilo"}});
  std::string id = first["source"]["id"];
  for (const char* again : {"https://example.org/articles/quilo", "https://example.org/articles/quilo/",
                            "https://example.org/articles/quilo?utm_source=feed#intro"}) {
    auto dup = ok("add_link", {{"url", again}});
    EXPECT_EQ(dup["duplicate"], true) << again;
    EXPECT_EQ(dup["source"]["id"], id) << again;
  }
  EXPECT_EQ(jobs_->started.size(), 1u) << "a duplicate starts no job";
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);

  exec("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + id + "'");
  auto back = ok("add_link", {{"url", "https://example.org/articles/quilo"}});
  EXPECT_EQ(back["duplicate"], false);
  EXPECT_EQ(back["source"]["id"], id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(jobs_->started.size(), 2u);
}

TEST_F(LinkSourcesTest, ALinkThatIsNoWebLinkIsRefusedAndAddsNothing) {
  EXPECT_EQ(call("add_link", {{"url", "mailto:someone@example.org"}}).value,
            command_error("invalid", "invalid input: Quilo can only add web links (http or https)."));
  auto missing = call("add_link", Json::object());
  ASSERT_TRUE(missing.value.is_string());
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("invalid args `url` for command `add_link`"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_TRUE(jobs_->started.empty());
}

TEST_F(LinkSourcesTest, OnlyLinkSourcesAreRefreshed) {
  auto file = add_source("A paper");
  EXPECT_EQ(call("refresh_source", {{"id", file}}).value,
            command_error("invalid", "invalid input: Only sources added from a link can be refreshed."));
  EXPECT_EQ(call("refresh_source", {{"id", "nope"}}).value, command_error("not_found", "not found: source nope"));
  EXPECT_TRUE(jobs_->started.empty());

  std::string link = ok("add_link", {{"url", "https://example.org/page"}})["source"]["id"];
  exec("UPDATE sources SET index_status = 'failed', error = 'the page took too long', "
       "deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '" + link + "'");
  auto refreshed = ok("refresh_source", {{"id", link}});
  EXPECT_EQ(refreshed["id"], link);
  EXPECT_EQ(refreshed["index_status"], "pending");
  EXPECT_EQ(refreshed["error"], nullptr);
  EXPECT_EQ(jobs_->started.back(), link) << "a source in the trash is requeued like any other";
}

}  // namespace
}  // namespace quilo::desktop::testing
