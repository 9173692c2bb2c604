#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quilo/net/client.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace fs = std::filesystem;
using namespace quilo::net;
using namespace std::chrono_literals;

namespace {

ClientSettings local(ClientSettings s = {}) {
  s.proxy_from_environment = false;
  return s;
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "net-download" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string numbered_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

struct ProgressLog {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  Progress callback() {
    return
        [this](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); };
  }
  bool rising() const {
    for (std::size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].first <= calls[i - 1].first) return false;
    }
    return true;
  }
};

}  // namespace

TEST(Download, WritesTheBodyAndReportsProgressAgainstTheStatedLength) {
  const fs::path dir = scratch("writes");
  const std::string body = numbered_bytes(300'000);
  fake::Server server;
  server.route("GET", "/model.onnx", fake::Reply::ok(body, "application/octet-stream"));
  server.route("GET", "/unsized", fake::Reply::ok(body, "application/octet-stream").chunked());
  Client client(local());

  struct Case {
    std::string path;
    std::optional<std::uint64_t> total;
  };
  for (const Case& c : {Case{"/model.onnx", body.size()}, Case{"/unsized", std::nullopt}}) {
    ProgressLog progress;
    DownloadRequest request;
    request.url = server.url(c.path);
    request.path = dir / "out.part";
    request.progress = progress.callback();
    auto done = client.download(request);
    ASSERT_TRUE(done) << c.path << ": " << done.error().display();
    EXPECT_EQ(read_file(dir / "out.part"), body) << c.path;
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(done->length, body.size());
    EXPECT_EQ(done->expected_length, c.total) << c.path;
    EXPECT_EQ(done->content_type, "application/octet-stream");
    EXPECT_EQ(done->final_url, server.url(c.path));
    EXPECT_FALSE(done->resumed);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_TRUE(progress.rising()) << c.path;
    EXPECT_EQ(progress.calls.back().first, body.size());
    for (const auto& call : progress.calls) EXPECT_EQ(call.second, c.total) << c.path;
  }
}

TEST(Download, AStatusNotAcceptedCreatesNoFileAndLeavesAnExistingOneAlone) {
  const fs::path dir = scratch("status");
  fake::Server server;
  server.route("GET", "/forbidden", fake::Reply::with_status(403, "<html>no</html>"));
  server.route("GET", "/missing", fake::Reply::with_status(404, "not here"));
  server.route("GET", "/partial-content", fake::Reply::with_status(206, "part"));
  write_file(dir / "kept.bin", "earlier bytes");
  Client client(local());

  struct Case {
    std::string path;
    fs::path file;
    std::function<bool(std::uint16_t)> accept;
    std::uint16_t refused;  // 0: written
  };
  const Case cases[] = {
      {"/forbidden", dir / "new.bin", nullptr, 403},
      {"/missing", dir / "kept.bin", nullptr, 404},
      {"/partial-content", dir / "only-200.bin", [](std::uint16_t s) { return s == 200; }, 206},
      {"/missing", dir / "error-page.bin", [](std::uint16_t s) { return s == 404; }, 0},
  };
  for (const Case& c : cases) {
    DownloadRequest request;
    request.url = server.url(c.path);
    request.path = c.file;
    request.accept_status = c.accept;
    auto done = client.download(request);
    if (c.refused == 0) {
      ASSERT_TRUE(done) << c.path;
      EXPECT_EQ(read_file(c.file), "not here");
      continue;
    }
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().kind, NetErrorKind::Status);
    EXPECT_EQ(done.error().status, c.refused);
    EXPECT_EQ(done.error().display(), "HTTP " + std::to_string(c.refused) + " from " + server.url(c.path));
  }
  EXPECT_FALSE(fs::exists(dir / "new.bin"));
  EXPECT_FALSE(fs::exists(dir / "only-200.bin"));
  EXPECT_EQ(read_file(dir / "kept.bin"), "earlier bytes");
}

TEST(Download, ResumesAPartialFileWithARangeEvenBehindARedirect) {
  const fs::path dir = scratch("resume");
  const std::string body = numbered_bytes(200'000);
  fs::create_directories(dir / "served");
  write_file(dir / "served" / "model.onnx", body);
  fake::Server server;
  server.serve_folder("/files/", dir / "served");
  server.route("GET", "/resolve/model.onnx", fake::Reply::redirect("/files/model.onnx"));
  write_file(dir / "model.onnx.part", body.substr(0, 50'000));

  ProgressLog progress;
  DownloadRequest request;
  request.url = server.url("/resolve/model.onnx");
  request.path = dir / "model.onnx.part";
  request.resume = true;
  request.progress = progress.callback();
  auto done = Client(local()).download(request);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->resumed);
  EXPECT_EQ(done->status, 206);
  EXPECT_EQ(done->length, body.size());
  EXPECT_EQ(done->expected_length, body.size());
  EXPECT_EQ(done->final_url, server.url("/files/model.onnx"));
  EXPECT_EQ(read_file(dir / "model.onnx.part"), body);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_GT(progress.calls.front().first, 50'000u);
  EXPECT_EQ(progress.calls.front().second, body.size());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=50000-");
  EXPECT_EQ(seen[1].header("Range"), "bytes=50000-");
}

TEST(Download, StartsOverWhenThePartialFileCannotBeContinued) {
  const fs::path dir = scratch("start-over");
  const std::string body = numbered_bytes(200'000);
  fs::create_directories(dir / "served");
  write_file(dir / "served" / "f.bin", body);
  fake::Server server;
  server.serve_folder("/honours/", dir / "served", true);
  server.serve_folder("/ignores/", dir / "served", false);
  // A server that answers a range with one that starts elsewhere.
  server.route("GET", "/elsewhere/f.bin", [&body](const fake::Recorded& r) {
    if (r.header("Range").empty()) return fake::Reply::ok(body, "application/octet-stream");
    fake::Reply wrong = fake::Reply::ok(body.substr(0, 1000), "application/octet-stream");
    wrong.status = 206;
    wrong.header("Content-Range", "bytes 0-999/200000");
    return wrong;
  });

  struct Case {
    std::string path;
    std::string partial;
    std::size_t requests;
  };
  const Case cases[] = {
      // Stale bytes: a server that ignores Range sends everything with 200, written from the start.
      {"/ignores/f.bin", std::string(50'000, 'x'), 1},
      // Longer than the file: 416, then a request without Range.
      {"/honours/f.bin", body + "trailing", 2},
      {"/elsewhere/f.bin", body.substr(0, 70'000), 2},
  };
  Client client(local());
  for (const Case& c : cases) {
    const std::size_t before = server.requests().size();
    write_file(dir / "f.part", c.partial);
    DownloadRequest request;
    request.url = server.url(c.path);
    request.path = dir / "f.part";
    request.resume = true;
    auto done = client.download(request);
    ASSERT_TRUE(done) << c.path << ": " << done.error().display();
    EXPECT_FALSE(done->resumed) << c.path;
    EXPECT_EQ(done->length, body.size()) << c.path;
    EXPECT_TRUE(read_file(dir / "f.part") == body) << c.path;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size() - before, c.requests) << c.path;
    EXPECT_FALSE(seen[before].header("Range").empty()) << c.path;
    if (c.requests == 2) { EXPECT_TRUE(seen.back().header("Range").empty()) << c.path; }
  }
}

TEST(Download, CancelLeavesThePartialFileAndALaterDownloadResumesIt) {
  const fs::path dir = scratch("cancel");
  const std::string body = numbered_bytes(64 * 1024);
  fake::Server server;
  server.route("GET", "/big", [&body](const fake::Recorded& r) {
    const std::string range = r.header("Range");
    if (range.empty()) return fake::Reply::ok(body, "application/octet-stream").trickle(4096, 10ms);
    const std::size_t from = std::stoul(range.substr(6));
    fake::Reply rest = fake::Reply::ok(body.substr(from), "application/octet-stream");
    rest.status = 206;
    rest.header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                     "/" + std::to_string(body.size()));
    return rest;
  });
  Client client(local());

  std::uint64_t seen = 0;
  DownloadRequest first;
  first.url = server.url("/big");
  first.path = dir / "big.part";
  first.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) { seen = done; };
  first.cancelled = [&] { return seen >= 16 * 1024; };
  auto stopped = client.download(first);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, NetErrorKind::Cancelled);
  const auto kept = fs::file_size(dir / "big.part");
  EXPECT_GE(kept, 16u * 1024);
  EXPECT_LT(kept, body.size());
  EXPECT_EQ(read_file(dir / "big.part"), body.substr(0, kept));

  DownloadRequest again = first;
  again.cancelled = nullptr;
  again.resume = true;
  auto done = client.download(again);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->resumed);
  EXPECT_EQ(read_file(dir / "big.part"), body);
}

TEST(Download, CancelWhileTheBodyHasNotStartedLeavesAnEmptyFile) {
  const fs::path dir = scratch("cancel-empty");
  fake::Server server;
  server.route("GET", "/stalled", fake::Reply::ok("abc", "application/octet-stream").stall_after(0, 5s));
  DownloadRequest request;
  request.url = server.url("/stalled");
  request.path = dir / "f.part";
  // True from the moment the file exists, that is once the reply's head was accepted.
  request.cancelled = [&] { return fs::exists(request.path); };
  const auto start = std::chrono::steady_clock::now();
  auto done = Client(local()).download(request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, NetErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(fs::exists(dir / "f.part"));
  EXPECT_EQ(fs::file_size(dir / "f.part"), 0u);
}

TEST(Download, HostileOrBrokenBodiesFail) {
  const fs::path dir = scratch("hostile");
  fake::Server server;
  server.route("GET", "/endless", fake::Reply::endless_body("model bytes "));
  server.route("GET", "/huge", fake::Reply::ok(std::string(300'000, 'h'), "application/octet-stream"));
  server.route("GET", "/broken", fake::Reply::ok(std::string(100'000, 'b')).close_after(30'000));
  server.route("GET", "/stall", fake::Reply::ok(std::string(100'000, 's')).stall_after(30'000, 5s));
  ClientSettings s = local();
  s.longest_silence = 300ms;
  Client client(s);

  struct Case {
    std::string path;
    NetErrorKind kind;
    std::optional<std::uint64_t> left_in_file;  // none: no file
    bool at_most = false;                       // the file holds up to that many bytes
  };
  const Case cases[] = {
      {"/endless", NetErrorKind::TooLarge, 100'000, true},
      {"/huge", NetErrorKind::TooLarge, std::nullopt},  // refused on its stated length
      {"/broken", NetErrorKind::Receive, 30'000},
      {"/stall", NetErrorKind::Timeout, 30'000},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path file = dir / (std::to_string(i++) + ".part");
    DownloadRequest request;
    request.url = server.url(c.path);
    request.path = file;
    request.max_length = 100'000;
    auto done = client.download(request);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().kind, c.kind) << c.path << ": " << done.error().display();
    if (c.left_in_file) {
      ASSERT_TRUE(fs::exists(file)) << c.path;
      if (c.at_most) {
        EXPECT_LE(fs::file_size(file), *c.left_in_file) << c.path;
        EXPECT_GT(fs::file_size(file), 0u) << c.path;
      } else {
        EXPECT_EQ(fs::file_size(file), *c.left_in_file) << c.path;
      }
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.path;
    }
  }
}

TEST(Download, AFileThatCannotBeCreatedFailsWithTheSystemsReason) {
  const fs::path dir = scratch("io");
  fake::Server server;
  server.route("GET", "/f", fake::Reply::ok("bytes"));
  DownloadRequest request;
  request.url = server.url("/f");
  request.path = dir / "no-such-folder" / "f.part";
  auto done = Client(local()).download(request);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, NetErrorKind::FileIo);
  EXPECT_EQ(done.error().io, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(done.error().display().starts_with("io error: creating ")) << done.error().display();
}
