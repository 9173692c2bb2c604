// Sketches of the clients that subsystems build on `Client`: each is a few lines of settings
// and reading, which is all the shared layer should leave them to write. They run against the
// fake server as the real ones will in their own tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quilo/base/fs.hpp"
#include "quilo/net/client.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace fs = std::filesystem;
using namespace quilo;
using namespace quilo::net;
using namespace std::chrono_literals;

namespace {

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "net-layers" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Page fetching: a desktop browser's identity, redirects, and a body limit by content type.
struct PageFetch {
  Client client;

  PageFetch()
      : client([] {
          ClientSettings s;
          s.user_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
          s.max_redirects = 10;
          s.proxy_from_environment = false;
          return s;
        }()) {}

  std::expected<Reply, NetError> get(const std::string& url) const {
    Request request = Request::get(url);
    request.headers.add("Accept",
                        "text/html,application/xhtml+xml,application/pdf;q=0.9,text/plain;q=0.8,*/*;q=0.5");
    request.body_limit = [](std::optional<std::string_view> type) -> std::uint64_t {
      if (type && (type->find("pdf") != type->npos || type->find("octet-stream") != type->npos))
        return 52'428'800;
      return 10'485'760;
    };
    request.over_limit = OverLimit::Cut;
    return client.send(request);
  }
};

// A pinned model file: downloaded to NAME.part (continued after an interruption), checked by
// SHA-256, then moved into place.
[[nodiscard]] std::expected<void, std::string> fetch_model_file(const Client& client, const std::string& url,
                                                                const fs::path& target,
                                                                const std::string& sha256) {
  const fs::path part = target.string() + ".part";
  DownloadRequest request;
  request.url = url;
  request.path = part;
  request.resume = true;
  auto done = client.download(request);
  if (!done) return std::unexpected(done.error().display());
  auto digest = base::sha256_file(part);
  if (!digest) return std::unexpected(digest.error().message());
  if (base::to_hex(*digest) != sha256) {
    fs::remove(part);
    return std::unexpected("the download is damaged (SHA-256 " + base::to_hex(*digest) + ")");
  }
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

TEST(Layers, PageFetchCutsLongPagesAndFollowsRedirectsWithABrowserIdentity) {
  fake::Server server;
  server.route("GET", "/doi/10.1/x", fake::Reply::redirect("/article/x"));
  server.route("GET", "/article/x", fake::Reply::ok(std::string(11 << 20, 'h'), "text/html"));
  server.route("GET", "/paper.pdf", fake::Reply::ok("%PDF-1.7 tiny").no_content_type());
  PageFetch fetch;

  auto page = fetch.get(server.url("/doi/10.1/x"));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->final_url, server.url("/article/x"));
  EXPECT_TRUE(page->cut);
  EXPECT_EQ(page->body.size(), 10'485'760u);
  EXPECT_TRUE(server.requests().back().header("User-Agent").starts_with("Mozilla/5.0"));

  auto pdf = fetch.get(server.url("/paper.pdf"));
  ASSERT_TRUE(pdf);
  EXPECT_FALSE(pdf->content_type.has_value());
  EXPECT_FALSE(pdf->cut);
}

TEST(Layers, AModelFileIsContinuedAfterABreakAndCheckedBeforeItIsUsed) {
  const fs::path dir = scratch("model");
  std::string model(300'000, '\0');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 17 % 251);
  fs::create_directories(dir / "hub");
  {
    std::ofstream out(dir / "hub" / "model.onnx", std::ios::binary);
    out << model;
  }
  const std::string digest = base::to_hex(base::sha256(model));
  fake::Server server;
  int calls = 0;
  // The first answer breaks off after 100,000 bytes; later ones serve the file with ranges.
  server.route("GET", "/broken/model.onnx", [&](const fake::Recorded&) {
    ++calls;
    if (calls == 1) return fake::Reply::ok(model, "application/octet-stream").close_after(100'000);
    return fake::Reply::redirect("/files/model.onnx");
  });
  server.serve_folder("/files/", dir / "hub");
  ClientSettings s;
  s.proxy_from_environment = false;
  Client client(s);

  const fs::path target = dir / "models" / "model.onnx";
  fs::create_directories(target.parent_path());
  auto first = fetch_model_file(client, server.url("/broken/model.onnx"), target, digest);
  ASSERT_FALSE(first);
  EXPECT_EQ(fs::file_size(target.string() + ".part"), 100'000u);
  EXPECT_FALSE(fs::exists(target));

  auto second = fetch_model_file(client, server.url("/broken/model.onnx"), target, digest);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(target), model);
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=100000-");

  // A file that does not match its digest is removed, never moved into place.
  fs::remove(target);
  auto damaged = fetch_model_file(client, server.url("/files/model.onnx"), target, std::string(64, '0'));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("the download is damaged")) << damaged.error();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}
