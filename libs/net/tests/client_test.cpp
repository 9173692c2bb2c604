#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "quilo/net/client.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace fs = std::filesystem;
using namespace quilo::net;
using namespace std::chrono_literals;

namespace {

// Tests never go through a proxy of the machine they run on.
ClientSettings local(ClientSettings s = {}) {
  s.proxy_from_environment = false;
  s.user_agent = "Quilo/0.3.4";
  return s;
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "net" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string numbered_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

}  // namespace

TEST(Client, GetReturnsStatusHeadersTypeAndBodyAndSendsTheCallersFields) {
  fake::Server server;
  server.route("GET", "/works", fake::Reply::ok(R"({"n":1})", "application/json").header("X-Trace", "t1"));
  Client client(local());
  Request request = Request::get(server.url("/works?filter=doi:10.1%2Fx&mailto=a@b.c"));
  request.headers.add("Accept", "application/json");
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"n":1})");
  EXPECT_EQ(reply->content_type, "application/json");
  EXPECT_EQ(reply->headers.get("x-TRACE"), "t1");
  EXPECT_FALSE(reply->cut);
  EXPECT_EQ(reply->final_url, server.url("/works?filter=doi:10.1%2Fx&mailto=a@b.c"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/works");
  EXPECT_EQ(seen[0].query, "filter=doi:10.1%2Fx&mailto=a@b.c");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quilo/0.3.4");
  // No encoding is asked for unless the client accepts one.
  EXPECT_FALSE(seen[0].headers.contains("Accept-Encoding"));
}

TEST(Client, ErrorStatusesAreRepliesNotFailures) {
  fake::Server server;
  for (int status : {404, 429, 500, 503}) {
    server.route("GET", "/s" + std::to_string(status),
                 fake::Reply::with_status(status, "body " + std::to_string(status)));
  }
  server.route("GET", "/s204", fake::Reply::with_status(204));
  server.route("GET", "/slow-down", fake::Reply::too_many_requests(7s));
  Client client(local());
  for (int status : {404, 429, 500, 503}) {
    auto reply = client.send(Request::get(server.url("/s" + std::to_string(status))));
    ASSERT_TRUE(reply) << status;
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, "body " + std::to_string(status));
  }
  auto empty = client.send(Request::get(server.url("/s204")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  auto limited = client.send(Request::get(server.url("/slow-down")));
  ASSERT_TRUE(limited) << limited.error().display();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->headers.get("Retry-After"), "7");
}

TEST(Client, AddressesThatDoNotParseOrAreNotHttpAreRefusedBeforeAnythingIsSent) {
  fake::Server server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    NetErrorKind kind;
    std::string host;
  };
  const Case cases[] = {
      {"not a url", NetErrorKind::InvalidUrl, ""},
      {"http://", NetErrorKind::InvalidUrl, ""},
      {"http://exa mple.org/", NetErrorKind::InvalidUrl, ""},
      {"http://127.0.0.1:99999/", NetErrorKind::InvalidUrl, ""},
      {"ftp://127.0.0.1:" + port + "/file", NetErrorKind::RefusedScheme, "127.0.0.1"},
      {"file:///etc/passwd", NetErrorKind::RefusedScheme, ""},
      {"javascript:alert(1)", NetErrorKind::RefusedScheme, ""},
      {"ws://127.0.0.1:" + port + "/", NetErrorKind::RefusedScheme, "127.0.0.1"},
  };
  Client client(local());
  for (const Case& c : cases) {
    auto reply = client.send(Request::get(c.url));
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().kind, c.kind) << c.url << ": " << reply.error().display();
    EXPECT_EQ(reply.error().host, c.host) << c.url;
    EXPECT_EQ(reply.error().url, c.url);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, FieldsThatWouldBreakTheRequestAreRefused) {
  fake::Server server;
  server.route("*", "/x", fake::Reply::ok("x"));
  Client client(local());
  struct Case {
    std::string method;
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"GET", "X-File-Name", "a.docx\r\nX-Injected: 1"},
      {"GET", "X-File-Name", "a\ndocx"},
      {"GET", "Bad Name", "v"},
      {"GET", "", "v"},
      {"GET / HTTP/1.1\r\n", "X", "v"},
  };
  for (const Case& c : cases) {
    Request request = Request::get(server.url("/x"));
    request.method = c.method;
    request.headers.add(c.name, c.value);
    auto reply = client.send(request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, NetErrorKind::InvalidRequest) << c.name;
  }
  FormBody form;
  form.parts.push_back(FormPart::field("name\r\nX: y", "v"));
  Request with_form = Request::get(server.url("/x"));
  with_form.method = "POST";
  with_form.body = form;
  auto reply = client.send(with_form);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::InvalidRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, SendsBytesFilesAndMultipartForms) {
  const fs::path dir = scratch("bodies");
  const std::string big = numbered_bytes(300'000);
  write_file(dir / "deck.pptx", big);
  fake::Server server;
  server.route("*", "/v1/convert", [](const fake::Recorded& r) {
    return fake::Reply::ok(r.method + " " + std::to_string(r.body.size()) + " " + r.header("Content-Type"));
  });
  Client client(local());

  Request bytes = Request::get(server.url("/v1/convert"));
  bytes.method = "POST";
  bytes.body = BytesBody{R"({"q":1})", "application/json"};
  auto a = client.send(bytes);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->body, "POST 7 application/json");

  Request file = Request::get(server.url("/v1/convert"));
  file.method = "PUT";
  file.headers.add("X-File-Name", "deck.pptx");
  file.body = FileBody{dir / "deck.pptx", "application/octet-stream"};
  auto b = client.send(file);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->body, "PUT 300000 application/octet-stream");
  EXPECT_EQ(server.requests().back().body, big);
  EXPECT_EQ(server.requests().back().header("X-File-Name"), "deck.pptx");

  Request form = Request::get(server.url("/v1/convert"));
  form.method = "POST";
  form.body = FormBody{{FormPart::field("kind", "slides"),
                        FormPart::file_part("file", dir / "deck.pptx", "application/vnd.ms-powerpoint")}};
  auto c = client.send(form);
  ASSERT_TRUE(c) << c.error().display();
  const auto parts = server.requests().back().parts;
  ASSERT_EQ(parts.size(), 2u);
  const auto& file_part = parts[0].name == "file" ? parts[0] : parts[1];
  const auto& field_part = parts[0].name == "file" ? parts[1] : parts[0];
  EXPECT_EQ(field_part.content, "slides");
  EXPECT_EQ(file_part.file_name, "deck.pptx");
  EXPECT_EQ(file_part.content_type, "application/vnd.ms-powerpoint");
  EXPECT_EQ(file_part.content, big);

  Request missing = Request::get(server.url("/v1/convert"));
  missing.method = "POST";
  missing.body = FileBody{dir / "absent.pptx", "application/octet-stream"};
  auto d = client.send(missing);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, NetErrorKind::FileIo);
  EXPECT_EQ(d.error().io, std::errc::no_such_file_or_directory);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Client, FollowsRedirectsUpToTheLimit) {
  fake::Server server;
  server.route("GET", "/final", fake::Reply::ok("arrived"));
  const std::string three = server.redirect_chain("/three", 3, "/final");
  const std::string four = server.redirect_chain("/four", 4, "/final");

  ClientSettings s = local();
  s.max_redirects = 3;
  Client client(s);
  auto followed = client.send(Request::get(three));
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->final_url, server.url("/final"));

  auto capped = client.send(Request::get(four));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, NetErrorKind::TooManyRedirects);
  EXPECT_EQ(capped.error().host, "127.0.0.1");
  EXPECT_EQ(server.count("/four/4"), 1u);  // its redirect is the one too many
  EXPECT_EQ(server.count("/final"), 1u);

  ClientSettings none = local();
  none.max_redirects = 0;
  auto refused = Client(none).send(Request::get(three));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::TooManyRedirects);
  EXPECT_EQ(server.count("/three/2"), 1u);  // only the first run went on
}

TEST(Client, ARedirectLoopEndsAtTheLimit) {
  fake::Server server;
  server.route("GET", "/a", fake::Reply::redirect("/b"));
  server.route("GET", "/b", fake::Reply::redirect("/a"));
  auto reply = Client(local()).send(Request::get(server.url("/a")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::TooManyRedirects);
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(Client, RedirectsToOtherSchemesOrUnparsableAddressesAreRefused) {
  fake::Server server;
  struct Case {
    std::string location;
    NetErrorKind kind;
  };
  const Case cases[] = {
      {"file:///etc/passwd", NetErrorKind::RefusedScheme},
      {"ftp://127.0.0.1/pub/paper.pdf", NetErrorKind::RefusedScheme},
      {"gopher://127.0.0.1/", NetErrorKind::RefusedScheme},
      {"data:text/plain,hello", NetErrorKind::RefusedScheme},
      {"http://[::1/", NetErrorKind::InvalidUrl},
      {"https://exa mple.org/", NetErrorKind::InvalidUrl},
  };
  Client client(local());
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "/r" + std::to_string(i++);
    server.route("GET", path, fake::Reply::redirect(c.location));
    auto reply = client.send(Request::get(server.url(path)));
    ASSERT_FALSE(reply) << c.location;
    EXPECT_EQ(reply.error().kind, c.kind) << c.location << ": " << reply.error().display();
    EXPECT_EQ(reply.error().url, server.url(path));
  }
}

TEST(Client, RedirectsChangeTheMethodAsBrowsersDoAndKeepCredentialsAtHome) {
  fake::Server server;
  fake::Server other;
  other.route("*", "/landing", [](const fake::Recorded& r) {
    return fake::Reply::ok(r.method + " [" + r.body + "] auth=" + r.header("Authorization"));
  });
  server.route("*", "/landing", [](const fake::Recorded& r) {
    return fake::Reply::ok(r.method + " [" + r.body + "] auth=" + r.header("Authorization"));
  });
  server.route("POST", "/see-other", fake::Reply::redirect("/landing", 303));
  server.route("POST", "/found", fake::Reply::redirect("/landing", 302));
  server.route("POST", "/temporary", fake::Reply::redirect("/landing", 307));
  server.route("POST", "/permanent", fake::Reply::redirect("/landing", 308));
  server.route("POST", "/elsewhere", fake::Reply::redirect(other.url("/landing"), 307));
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/see-other", "GET [] auth=Bearer k"},         {"/found", "GET [] auth=Bearer k"},
      {"/temporary", "POST [payload] auth=Bearer k"}, {"/permanent", "POST [payload] auth=Bearer k"},
      {"/elsewhere", "POST [payload] auth="},
  };
  Client client(local());
  for (const Case& c : cases) {
    Request request = Request::get(server.url(c.path));
    request.method = "POST";
    request.headers.add("Authorization", "Bearer k");
    request.body = BytesBody{"payload", "text/plain"};
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().display();
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
}

TEST(Client, BodyLimitChosenByContentTypeCutsAndSaysSo) {
  fake::Server server;
  server.route("GET", "/paper.pdf", fake::Reply::ok(std::string(5000, 'p'), "application/pdf"));
  server.route("GET", "/page", fake::Reply::ok(std::string(5000, 'h'), "text/html; charset=utf-8"));
  server.route("GET", "/exact", fake::Reply::ok(std::string(1000, 'h'), "text/html"));
  server.route("GET", "/untyped", fake::Reply::ok(std::string(5000, 'u')).no_content_type());
  server.route("GET", "/chunked", fake::Reply::ok(std::string(5000, 'c'), "text/html").chunked());

  std::vector<std::optional<std::string>> asked;
  auto limit = [&](std::optional<std::string_view> type) -> std::uint64_t {
    asked.emplace_back(type ? std::optional<std::string>(std::string(*type)) : std::nullopt);
    if (type && (type->find("pdf") != type->npos)) return 4000;
    if (!type) return 10;
    return 1000;
  };
  struct Case {
    std::string path;
    std::size_t length;
    bool cut;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"/paper.pdf", 4000, true, "application/pdf"}, {"/page", 1000, true, "text/html; charset=utf-8"},
      {"/exact", 1000, false, "text/html"},          {"/untyped", 10, true, std::nullopt},
      {"/chunked", 1000, true, "text/html"},
  };
  Client client(local());
  for (const Case& c : cases) {
    asked.clear();
    Request request = Request::get(server.url(c.path));
    request.body_limit = limit;
    request.over_limit = OverLimit::Cut;
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().display();
    EXPECT_EQ(reply->body.size(), c.length) << c.path;
    EXPECT_EQ(reply->cut, c.cut) << c.path;
    ASSERT_EQ(asked.size(), 1u) << c.path;
    EXPECT_EQ(asked[0], c.type) << c.path;
  }

  // Asked to fail instead, the same bodies fail; a stated length fails before the body is read.
  for (const std::string path : {"/page", "/chunked"}) {
    Request request = Request::get(server.url(path));
    request.body_limit = limit;
    auto reply = client.send(request);
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, NetErrorKind::TooLarge) << path;
  }
}

TEST(Client, HostileRepliesAreBounded) {
  fake::Server server;
  fake::Reply flood = fake::Reply::ok("x");
  for (int i = 0; i < 5000; ++i) flood.header("X-Flood-" + std::to_string(i), "yes");
  server.route("GET", "/flood", flood);
  server.route("GET", "/endless", fake::Reply::endless_body("all work and no play "));
  server.route("GET", "/endless-unframed", fake::Reply::endless_body("zzz").without_length());
  // 16 MiB of zeros in 16 KiB of gzip.
  server.route("GET", "/bomb",
               fake::Reply::ok(fake::gzip_bytes(std::string(16 << 20, '\0')), "application/octet-stream")
                   .header("Content-Encoding", "gzip"));

  ClientSettings s = local();
  s.default_body_cap = 1 << 20;
  s.accept_encoding = "gzip";
  Client client(s);

  auto flooded = client.send(Request::get(server.url("/flood")));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().kind, NetErrorKind::TooLarge);

  for (const std::string path : {"/endless", "/endless-unframed", "/bomb"}) {
    auto failed = client.send(Request::get(server.url(path)));
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().kind, NetErrorKind::TooLarge) << path;

    Request cut = Request::get(server.url(path));
    cut.over_limit = OverLimit::Cut;
    auto kept = client.send(cut);
    ASSERT_TRUE(kept) << path << ": " << kept.error().display();
    EXPECT_TRUE(kept->cut) << path;
    EXPECT_EQ(kept->body.size(), 1u << 20) << path;
  }
  // The client still works after all of that.
  server.route("GET", "/fine", fake::Reply::ok("fine"));
  auto fine = client.send(Request::get(server.url("/fine")));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}

TEST(Client, EncodedBodiesAreDecodedOnlyWhenAccepted) {
  fake::Server server;
  const std::string text(20000, 'w');
  server.route("GET", "/gz", fake::Reply::ok(text, "text/plain").gzip());
  ClientSettings accepting = local();
  accepting.accept_encoding = "gzip, deflate";
  auto decoded = Client(accepting).send(Request::get(server.url("/gz")));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->body, text);
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip, deflate");

  auto raw = Client(local()).send(Request::get(server.url("/gz")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, fake::gzip_bytes(text));
  EXPECT_FALSE(server.requests().back().headers.contains("Accept-Encoding"));
}

TEST(Client, FramingsAndBrokenBodies) {
  fake::Server server;
  const std::string body = numbered_bytes(100'000);
  server.route("GET", "/length", fake::Reply::ok(body));
  server.route("GET", "/chunked", fake::Reply::ok(body).chunked());
  server.route("GET", "/close", fake::Reply::ok(body).without_length());
  server.route("GET", "/broken", fake::Reply::ok(body).close_after(40'000));
  server.route("GET", "/broken-chunked", fake::Reply::ok(body).chunked().close_after(40'000));
  Client client(local());
  for (const std::string path : {"/length", "/chunked", "/close"}) {
    std::optional<std::uint64_t> total = 1;
    Request request = Request::get(server.url(path));
    request.progress = [&](std::uint64_t, std::optional<std::uint64_t> t) { total = t; };
    auto reply = client.send(request);
    ASSERT_TRUE(reply) << path << ": " << reply.error().display();
    EXPECT_EQ(reply->body, body) << path;
    EXPECT_EQ(total, path == "/length" ? std::optional<std::uint64_t>(body.size()) : std::nullopt) << path;
  }
  for (const std::string path : {"/broken", "/broken-chunked"}) {
    auto reply = client.send(Request::get(server.url(path)));
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, NetErrorKind::Receive) << path << ": " << reply.error().display();
  }
}

TEST(Client, AClosedPortFailsToConnectAtOnce) {
  fake::ClosedPort closed;
  ClientSettings s = local();
  s.connect_timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto reply = Client(s).send(Request::get(closed.url("/x")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::Connect);
  EXPECT_EQ(reply.error().host, "127.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(reply.error().display().starts_with("could not connect to 127.0.0.1: "))
      << reply.error().display();
}

TEST(Client, AServerThatDoesNotSpeakTlsFailsTheHandshake) {
  fake::Server plain;
  plain.route("GET", "/x", fake::Reply::ok("x"));
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  auto reply = Client(local()).send(Request::get(url));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::Tls) << reply.error().display();
  EXPECT_TRUE(reply.error().display().starts_with("the secure connection to 127.0.0.1 failed: "));
}

TEST(Client, SilenceBeyondTheLongestAllowedTimesOut) {
  fake::Server server;
  server.route("GET", "/stall", fake::Reply::ok(std::string(4000, 's')).stall_after(1000, 5s));
  server.route("GET", "/late", fake::Reply::ok("late").delay(5s));
  // A steady trickle is slow but never silent for long: it is read to the end.
  server.route("GET", "/trickle", fake::Reply::ok(std::string(10, 't')).trickle(1, 60ms));
  ClientSettings s = local();
  s.longest_silence = 300ms;
  Client client(s);
  for (const std::string path : {"/stall", "/late"}) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send(Request::get(server.url(path)));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, NetErrorKind::Timeout) << path << ": " << reply.error().display();
    EXPECT_GE(took, 300ms) << path;
    EXPECT_LT(took, 2s) << path;
  }
  auto trickled = client.send(Request::get(server.url("/trickle")));
  ASSERT_TRUE(trickled) << trickled.error().display();
  EXPECT_EQ(trickled->body, std::string(10, 't'));
}

TEST(Client, TotalTimeOutPerRequestCoversRedirectsAndSlowBodies) {
  fake::Server server;
  server.route("GET", "/slow", fake::Reply::ok(std::string(40, 'x')).trickle(1, 50ms));
  server.route("GET", "/hop", fake::Reply::redirect("/slow"));
  ClientSettings s = local();
  s.total_timeout = 10s;
  Client client(s);
  for (const std::string path : {"/slow", "/hop"}) {
    Request request = Request::get(server.url(path));
    request.total_timeout = 400ms;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, NetErrorKind::Timeout) << path;
    EXPECT_GE(took, 400ms) << path;
    EXPECT_LT(took, 1500ms) << path;
  }
  // The client's own total time-out applies when the request sets none.
  ClientSettings tight = local();
  tight.total_timeout = 300ms;
  auto reply = Client(tight).send(Request::get(server.url("/slow")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::Timeout);
}

TEST(Client, CancelStopsARequestWhileTheServerIsSilent) {
  fake::Server server;
  server.route("GET", "/stall", fake::Reply::ok(std::string(4000, 's')).stall_after(100, 5s));
  std::atomic<bool> stop = false;
  Request request = Request::get(server.url("/stall"));
  request.cancelled = [&] { return stop.load(); };
  request.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done >= 100) stop = true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto reply = Client(local()).send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, NetErrorKind::Cancelled);
  EXPECT_EQ(reply.error().display(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Client, ACallbackExceptionReachesTheCallerAndTheClientGoesOn) {
  fake::Server server;
  server.route("GET", "/x", fake::Reply::ok(std::string(50'000, 'x')));
  Client client(local());
  Request request = Request::get(server.url("/x"));
  request.progress = [](std::uint64_t, std::optional<std::uint64_t>) {
    throw std::runtime_error("from the callback");
  };
  EXPECT_THROW((void)client.send(request), std::runtime_error);
  auto again = client.send(Request::get(server.url("/x")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 50'000u);
}

TEST(Client, ConnectionsAreReusedAndSharedByThreads) {
  fake::Server server;
  server.route("GET", "/n/*", [](const fake::Recorded& r) { return fake::Reply::ok("echo " + r.path); });
  Client client(local());

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.send(Request::get(server.url("/n/seq"))));
  std::set<int> sequential;
  for (const auto& r : server.requests()) sequential.insert(r.connection);
  EXPECT_EQ(sequential.size(), 1u);

  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
        auto reply = client.send(Request::get(server.url(path)));
        if (!reply || reply->body != "echo " + path) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto all = server.requests();
  EXPECT_EQ(all.size(), 5u + kThreads * kEach);
  std::set<int> connections;
  for (const auto& r : all) connections.insert(r.connection);
  // One connection per thread at most, and the first one still among them.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads) + 1);
}

TEST(NetError, DisplaysASentence) {
  auto make = [](NetErrorKind kind, std::string host, std::string detail) {
    NetError e;
    e.kind = kind;
    e.host = std::move(host);
    e.url = "https://api.example.org/works/x";
    e.detail = std::move(detail);
    return e;
  };
  NetError status = make(NetErrorKind::Status, "api.example.org", "");
  status.status = 403;
  struct Case {
    NetError error;
    std::string text;
  };
  const Case cases[] = {
      {make(NetErrorKind::Connect, "api.example.org", "Connection refused"),
       "could not connect to api.example.org: Connection refused"},
      {make(NetErrorKind::Timeout, "", "nothing arrived for 30000 ms"),
       "the server did not answer in time: nothing arrived for 30000 ms"},
      {make(NetErrorKind::Cancelled, "api.example.org", "cancelled"), "cancelled"},
      {status, "HTTP 403 from https://api.example.org/works/x"},
      {make(NetErrorKind::FileIo, "", "writing /x: No space left on device"),
       "io error: writing /x: No space left on device"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}
