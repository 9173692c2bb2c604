#include "quilo/ingest/meta/http.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "meta_fixture.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::ingest::meta::testing {
namespace {

using namespace std::chrono_literals;

TEST(MetadataClient, AnyStatusIsAReplyAndTheBodyIsText) {
  fake::Server server;
  server.route("GET", "/missing", fake::Reply::with_status(404, R"({"message":"Resource not found."})"));
  server.route("GET", "/broken", fake::Reply::with_status(500, "Internal Server Error"));
  server.route("GET", "/busy", fake::Reply::too_many_requests(2s));
  server.route("GET", "/bytes", fake::Reply::ok("caf\xC3\xA9 \xFF end", "text/plain"));
  auto client = quick_client();
  struct Case {
    const char* path;
    std::uint16_t status;
  };
  for (const Case& c : {Case{"/missing", 404}, Case{"/broken", 500}, Case{"/busy", 429}}) {
    auto reply = client->get(server.url(c.path));
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().display();
    EXPECT_EQ(reply->status, c.status) << c.path;
  }
  auto bytes = client->get(server.url("/bytes"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "café \uFFFD end");
  // The application names itself.
  EXPECT_TRUE(server.requests().back().header("User-Agent").starts_with("Quilo/"));
}

TEST(MetadataClient, FailuresToGetAReplyAreUnreachableWithTheHost) {
  fake::ClosedPort closed;
  fake::Server server;
  server.route("GET", "/stall", fake::Reply::ok(std::string(4000, 'x')).stall_after(100, 3s));
  auto client = quick_client(500ms);
  auto refused = client->get(closed.url("/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "could not reach 127.0.0.1");
  auto stalled = client->get(server.url("/stall"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, MetadataHttpError::Kind::Unreachable);
  auto garbage = client->get("not an address at all");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().display(), "could not reach the server");
}

TEST(MetadataClient, SpacesRequestStartsPerHost) {
  EXPECT_EQ(default_request_interval("export.arxiv.org"), 3s);
  EXPECT_EQ(default_request_interval("arxiv.org"), 3s);
  EXPECT_EQ(default_request_interval("api.openalex.org"), 200ms);
  EXPECT_EQ(default_request_interval("org"), 200ms);

  fake::Server server;
  server.route("GET", "/slow", fake::Reply::ok("{}", "application/json").delay(50ms));
  server.route("GET", "/fast", fake::Reply::ok("{}", "application/json"));
  MetadataClient client;  // the application's spacing
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.get(server.url("/slow")));
  ASSERT_TRUE(client.get(server.url("/fast")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // From the start of one request to the start of the next, however long the first took:
  // the second can only have been let through 200 ms after the first call began.
  EXPECT_GE(requests[1].arrived - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Another host is not held up; copies of a client share the spacing.
  MetadataClientSettings slow;
  slow.request_interval = [](std::string_view host) { return host == "127.0.0.1" ? 1500ms : 0ms; };
  MetadataClient first(slow);
  MetadataClient copy = first;
  ASSERT_TRUE(first.get(server.url("/fast")));
  auto other_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy.get(fmt::format("http://localhost:{}/fast", server.port())));
  EXPECT_LT(std::chrono::steady_clock::now() - other_start, 1s);
  auto same_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(copy.get(server.url("/fast")));
  EXPECT_GE(std::chrono::steady_clock::now() - same_start, 1300ms);
}

TEST(MetadataClient, DownloadsWriteOnlyAcceptedBodiesAndHonourCancel) {
  fake::Server server;
  server.route("GET", "/denied", fake::Reply::with_status(403, "no"));
  server.route("GET", "/file", fake::Reply::ok(std::string(100000, 'p'), "application/pdf").without_length());
  auto client = quick_client();
  const auto dir = std::filesystem::path(QUILO_TEST_TMP) / "meta-download";
  std::filesystem::create_directories(dir);
  const auto denied_path = dir / "denied.pdf";
  std::filesystem::remove(denied_path);
  auto denied = client->download(server.url("/denied"), denied_path, {}, {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), fmt::format("HTTP 403 from {}", server.url("/denied")));
  EXPECT_FALSE(std::filesystem::exists(denied_path));

  std::uint64_t last = 0;
  bool total_seen = false;
  auto done = client->download(server.url("/file"), dir / "file.pdf",
                               [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                 last = got;
                                 total_seen = total_seen || total.has_value();
                               },
                               {});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(last, 100000u);
  EXPECT_FALSE(total_seen);
  EXPECT_EQ(std::filesystem::file_size(dir / "file.pdf"), 100000u);

  auto cancelled = client->download(server.url("/file"), dir / "cancelled.pdf", {}, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "cancelled");

  // The same download as the model files get it: failures are sentences.
  auto fetch = model_fetcher(client);
  std::uint64_t received = 0;
  ASSERT_TRUE(fetch(server.url("/file"), dir / "model.bin", [&](std::uint64_t n) { received = n; }, {}));
  EXPECT_EQ(received, 100000u);
  EXPECT_EQ(fetch(server.url("/denied"), dir / "model.bin", {}, {}).error(),
            fmt::format("HTTP 403 from {}", server.url("/denied")));
}

TEST_F(LibraryTest, ServiceAddressesComeFromSettingsWithThePublicOnesAsDefaults) {
  auto defaults = read_metadata_services(db());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, MetadataServices::defaults());
  exec(R"(INSERT INTO settings (key, value_json) VALUES ('metadata_services',
          '{"crossref":"http://127.0.0.1:9/crossref/","arxiv":"ftp://x","openalex":42}'))");
  auto read = read_metadata_services(db());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->crossref, "http://127.0.0.1:9/crossref");
  EXPECT_EQ(read->arxiv, MetadataServices::defaults().arxiv);
  EXPECT_EQ(read->openalex, MetadataServices::defaults().openalex);
}

TEST(MetadataClient, DoisTravelAsOnePathSegment) {
  EXPECT_EQ(join_segments("https://api.openalex.org/", {"works", "doi:10.1000/xyz"}),
            "https://api.openalex.org/works/doi:10.1000%2Fxyz");
  EXPECT_EQ(join_segments("http://h/crossref", {"works", "10.1/a b?#é"}),
            "http://h/crossref/works/10.1%2Fa%20b%3F%23%C3%A9");
  EXPECT_EQ(join_segments("not a url", {"works"}), std::nullopt);
}

}  // namespace
}  // namespace quilo::ingest::meta::testing
