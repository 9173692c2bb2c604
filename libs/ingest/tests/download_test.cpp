#include "quilo/ingest/web/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "quilo/base/fs.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::web {
namespace {

namespace fake = net::fake;

TEST(FetchUrl, ReadsBodiesWithinTheirLimit) {
  fake::Server server;
  server.route("GET", "/files/report%20v2.pdf", fake::Reply::ok("%PDF-1.4 body", "application/pdf"));
  server.route("GET", "/short", fake::Reply::redirect("/files/report%20v2.pdf"));
  server.route("GET", "/big", fake::Reply::ok(std::string(3 * 1024 * 1024, 'b'), "application/pdf"));
  server.route("GET", "/gone", fake::Reply::with_status(410));
  EXPECT_EQ(&download_client(), &download_client());

  auto ok = fetch_url(download_client(), server.url("/short"), 1024 * 1024);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->bytes, "%PDF-1.4 body");
  EXPECT_EQ(ok->file_name, "report v2.pdf");
  EXPECT_EQ(ok->final_url, server.url("/files/report%20v2.pdf"));

  auto big = fetch_url(download_client(), server.url("/big"), 2 * 1024 * 1024);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "The file is larger than 2 MB, more than Quilo downloads.");

  auto gone = fetch_url(download_client(), server.url("/gone"), 1024);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The site answered with an error (HTTP 410). Try again later.");
}

TEST(FetchUrl, StreamsIntoAFile) {
  fake::Server server;
  server.route("GET", "/data", fake::Reply::ok(std::string(100'000, 'd'), "application/octet-stream"));
  auto dir = std::filesystem::path(QUILO_TEST_TMP) / "ingest-download";
  std::filesystem::create_directories(dir);
  auto path = dir / "data.bin";
  auto done = download_url(download_client(), server.url("/data"), path, 1024 * 1024, false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->length, 100'000u);
  EXPECT_EQ(base::read_file(path).value_or("").size(), 100'000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quilo::ingest::web
