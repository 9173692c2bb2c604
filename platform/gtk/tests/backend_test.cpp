// The windowed backend in this process, on the X display the test runs under (ctest wraps
// it in xvfb-run): a page of the test bundle calls through the bridge, receives channel
// messages and events, and a window's close follows the close handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "main_loop.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/gtk/backend.hpp"
#include "quilo/ipc/wire.hpp"
#include "quilo/net/testing/fake_server.hpp"
#include "quilo/shell/backend.hpp"

const quilo::gtk::EmbeddedFileTable& test_bundle();

namespace quilo::gtk {
namespace {
namespace fs = std::filesystem;

using testing::pump_until;

// The backend's main window, found among the process's windows by its title.
GtkWindow* main_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string_view(title) == "Quilo") found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

constexpr const char* kProbe = R"JS(
const b = window.__QUILO_INTERNALS__;
const out = {};
const failure = async (p) => { try { await p; return null; } catch (e) { return e; } };
out.echo = await b.invoke("echo", { n: 1, text: "caf\u00e9 \u2028" });
out.bytes = Array.from(await b.invoke("bytes", new Uint8Array([0, 1, 255]), { headers: { "X-Kind": "raw" } }));
const messages = [];
const channel = new b.Channel((m) => messages.push(m instanceof Uint8Array ? Array.from(m) : m));
out.streamResult = await b.invoke("stream", { onEvent: channel });
await new Promise((r) => setTimeout(r, 200));
out.messages = messages;
out.rejected = await failure(b.invoke("fail", {}));
const seen = [];
await b.listen("ping-back", (e) => seen.push(e.payload));
await b.emit("page-said", { hello: "there" });
await new Promise((r) => setTimeout(r, 300));
out.seen = [...seen];
// A message without the page's token, as a framed page of another origin would send it.
window.webkit.messageHandlers.quilo.postMessage(JSON.stringify({ id: 999, cmd: "forged", args: {} }));
window.webkit.messageHandlers.quilo.postMessage(JSON.stringify({ token: "0", id: 998, cmd: "forged", args: {} }));
out.opener = await failure(b.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
out.emitTo = await b.invoke("plugin:event|emit_to", { target: "main", event: "ping-back", payload: 2 });
await new Promise((r) => setTimeout(r, 200));
out.seenAfter = seen;
out.unknownOperation = await failure(b.invoke("plugin:menu|new", {}));
return out;
)JS";

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  }
};

TEST_F(BackendTest, PageCallsAnswersChannelsAndEventsGoThroughTheBridge) {
  fs::path dir = fs::path(QUILO_TEST_TMP) / "gtk-backend";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "probe.js") << kProbe;
  GtkOptions options;
  options.files = &test_bundle();
  options.version = "9.9.9";
  options.probe_dir = dir;
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;

  std::mutex m;
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> headers;
  backend.set_invoke_handler([&](PageCall call) {
    {
      std::lock_guard lock(m);
      commands.push_back(call.command);
    }
    EXPECT_EQ(call.window, "main");
    if (call.command == "echo") {
      call.responder->resolve(std::get<Json>(call.payload));
    } else if (call.command == "bytes") {
      auto& raw = std::get<ipc::RawBody>(call.payload);
      headers = raw.headers;
      ipc::Bytes back = raw.bytes;
      back.push_back(7);
      call.responder->resolve(back);
    } else if (call.command == "stream") {
      std::string id = std::get<Json>(call.payload)["onEvent"];
      std::uint64_t channel = std::stoull(id.substr(id.find(':') + 1));
      // From another thread, as commands send them.
      std::thread([&backend, channel, responder = std::move(call.responder)]() mutable {
        EXPECT_TRUE(backend.deliver("main", channel, Json{{"step", 1}}));
        EXPECT_TRUE(backend.deliver("main", channel, ipc::Bytes{9, 8}));
        EXPECT_TRUE(backend.deliver("main", channel, Json("done")));
        EXPECT_FALSE(backend.deliver("nowhere", channel, Json("lost")));
        responder->resolve(Json(3));
      }).detach();
    } else {
      call.responder->reject(Json{{"kind", "io"}, {"message", "it failed"}});
    }
  });
  backend.set_event_handler([&](std::string_view event, const Json& payload) {
    events.emplace_back(std::string(event), payload);
    backend.emit("ping-back", Json(1));
  });

  ASSERT_TRUE(pump_until([&] { return fs::exists(dir / "result.json"); }, std::chrono::seconds(60)));
  Json r = Json::parse(base::read_file(dir / "result.json").value_or("null"));
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["echo"]["n"], 1);
  EXPECT_EQ(r["echo"]["text"], "caf\u00e9 \u2028");
  EXPECT_EQ(r["bytes"], Json::parse("[0,1,255,7]"));
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"X-Kind", "raw"}}));
  EXPECT_EQ(r["streamResult"], 3);
  EXPECT_EQ(r["messages"], Json::parse(R"([{"step":1},[9,8],"done"])"));
  EXPECT_EQ(r["rejected"], Json::parse(R"({"kind":"io","message":"it failed"})"));
  EXPECT_EQ(r["seen"], Json::parse("[1]"));
  EXPECT_EQ(r["seenAfter"], Json::parse("[1,2]"));
  EXPECT_EQ(r["opener"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r["unknownOperation"], "The shell operation `plugin:menu|new` is not available in this build.");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "page-said");
  EXPECT_EQ(events[0].second, Json::parse(R"({"hello":"there"})"));
  std::lock_guard lock(m);
  EXPECT_EQ(commands, (std::vector<std::string>{"echo", "bytes", "stream", "fail"}));
}

TEST_F(BackendTest, ClosingHidesWhenTheHandlerSaysSoElseEndsTheRun) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  EXPECT_TRUE(backend.has_window("main"));
  EXPECT_FALSE(backend.has_window("word-picker"));
  EXPECT_FALSE(backend.window_visible("main"));  // created hidden

  backend.show_window("main");
  EXPECT_TRUE(backend.window_visible("main"));
  GtkWindow* window = main_toplevel();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  // The page never gets smaller than 1040 by 640, whatever the window is asked to be.
  gtk_window_resize(window, 200, 100);
  pump_until([] { return false; }, std::chrono::seconds(1));
  GtkAllocation page{};
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(window)), &page);
  EXPECT_GE(page.width, 1040);
  EXPECT_GE(page.height, 640);

  CloseAction action = CloseAction::Hide;
  std::vector<std::string> asked;
  backend.set_close_handler([&](std::string_view label) {
    asked.emplace_back(label);
    return action;
  });
  gtk_window_close(window);
  pump_until([&] { return !asked.empty(); }, std::chrono::seconds(10));
  EXPECT_EQ(asked, std::vector<std::string>{"main"});
  EXPECT_FALSE(backend.window_visible("main"));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_TRUE(backend.has_window("main"));

  // Shown again from another thread, as a later start does.
  std::thread([&] { backend.show_window("main"); }).join();
  pump_until([&] { return backend.window_visible("main"); }, std::chrono::seconds(10));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

  action = CloseAction::Close;
  g_idle_add(
      +[](gpointer w) -> gboolean {
        gtk_window_close(GTK_WINDOW(w));
        return G_SOURCE_REMOVE;
      },
      window);
  EXPECT_EQ(backend.run(), 0);  // closing the main window ends the run
  EXPECT_EQ(asked.size(), 2u);
}

// What a reading window's page script reports: the page, a bot check, a sign-in form, a
// PDF fetched by the page, and what the access table answers a remote page's command.
constexpr const char* kReaderScript = R"JS(
const bridge = window.__QUILO_INTERNALS__;
window.addEventListener("DOMContentLoaded", async () => {
  if (document.title === "Just a moment...") return bridge.emit("quilo-web-challenge", {});
  if (document.querySelector("input[type=password]")) return bridge.emit("quilo-library-sign-in", {});
  if (location.pathname === "/") {
    const bytes = new Uint8Array(await (await fetch("/paper.pdf")).arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return bridge.emit("quilo-web-pdf", { data: btoa(text) });
  }
  if (location.pathname === "/leave") {
    location.href = "ftp://127.0.0.1/file";
    return;
  }
  let refused = null;
  try { await bridge.invoke("ping", { message: "" }); } catch (e) { refused = e; }
  let forged = null;
  try { await bridge.emit("navigate", "library/1"); } catch (e) { forged = e; }
  bridge.emit("quilo-web-page", { html: document.documentElement.outerHTML, url: location.href, refused, forged });
});
)JS";

struct Reader {
  GtkBackend& backend;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> asked;
  int destroyed = 0;

  std::expected<void, std::string> open(const std::string& url) {
    PageWindowSpec spec;
    spec.label = "web-import";
    spec.title = "Reading the page\u2026";
    spec.url = url;
    spec.init_script = kReaderScript;
    spec.allow_navigation = [this](std::string_view to) {
      asked.emplace_back(to);
      return to.starts_with("http://") || to.starts_with("https://");
    };
    spec.on_destroyed = [this] { ++destroyed; };
    return backend.open_page_window(std::move(spec));
  }
  const Json* event(std::string_view name) const {
    for (const auto& [n, payload] : events)
      if (n == name) return &payload;
    return nullptr;
  }
};

TEST_F(BackendTest, PageWindowsReadPagesInTheirOwnContextAndKeepCookies) {
  net::fake::Server site;
  auto pdf = base::read_file(std::string(QUILO_TEST_DATA) + "/paper.pdf");
  ASSERT_TRUE(pdf);
  site.route("GET", "/", net::fake::Reply::ok("<!doctype html><title>Home</title><p>home</p>", "text/html"));
  site.route("GET", "/paper.pdf", net::fake::Reply::ok(*pdf, "application/pdf"));
  site.route("GET", "/article",
             net::fake::Reply::ok("<!doctype html><title>Article</title><p>The text.</p>", "text/html")
                 .header("Set-Cookie", "session=abc; Path=/; Max-Age=3600"));
  // A bot check that clears itself: its own script moves on to the article.
  site.route("GET", "/challenge",
             net::fake::Reply::ok("<!doctype html><title>Just a moment...</title>"
                                  "<script>setTimeout(() => location.replace('/article'), 300)</script>",
                                  "text/html"));
  site.route("GET", "/sign-in",
             net::fake::Reply::ok("<!doctype html><title>Library</title><form><input type=password></form>",
                                  "text/html"));
  site.route("GET", "/leave", net::fake::Reply::ok("<!doctype html><title>Leaving</title>", "text/html"));

  fs::path data = fs::path(QUILO_TEST_TMP) / "gtk-pages";
  fs::remove_all(data);
  auto session = [&](const std::function<void(GtkBackend&, Reader&)>& body) {
    GtkOptions options;
    options.files = &test_bundle();
    options.web_data_dir = data;
    auto made = GtkBackend::create(options);
    ASSERT_TRUE(made) << made.error();
    Reader reader{**made, {}, {}, 0};
    (*made)->set_event_handler([&](std::string_view event, const Json& payload) {
      reader.events.emplace_back(std::string(event), payload);
      // As the reader does: a page that needs a person shows its window.
      if (event == "quilo-library-sign-in") (*made)->show_window("web-import");
    });
    body(**made, reader);
  };

  session([&](GtkBackend& backend, Reader& reader) {
    ASSERT_TRUE(reader.open(site.url("/challenge")));
    EXPECT_TRUE(backend.has_window("web-import"));
    EXPECT_FALSE(backend.window_visible("web-import"));
    ASSERT_TRUE(pump_until([&] { return reader.event("quilo-web-page"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(reader.event("quilo-web-challenge"));
    const Json& page = *reader.event("quilo-web-page");
    EXPECT_EQ(page["url"], site.url("/article"));
    EXPECT_NE(page["html"].get<std::string>().find("<p>The text.</p>"), std::string::npos);
    EXPECT_EQ(page["refused"], "Command ping not allowed by ACL");
    EXPECT_EQ(page["forged"], "a web page may not emit the event `navigate`");
    EXPECT_FALSE(reader.event("navigate"));
    EXPECT_EQ(backend.window_url("web-import"), site.url("/article"));
    EXPECT_FALSE(backend.window_visible("web-import"));

    // A new window of the label replaces the old one.
    reader.events.clear();
    ASSERT_TRUE(reader.open(site.url("/")));
    ASSERT_TRUE(pump_until([&] { return reader.event("quilo-web-pdf") && reader.destroyed == 1; },
                           std::chrono::seconds(60)));
    auto bytes = base::base64_decode((*reader.event("quilo-web-pdf"))["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *pdf);

    reader.events.clear();
    ASSERT_TRUE(reader.open(site.url("/sign-in")));
    ASSERT_TRUE(pump_until([&] { return backend.window_visible("web-import"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(reader.event("quilo-library-sign-in"));
    backend.set_window_title("web-import", "127.0.0.1");

    // Nothing but http and https: the page's move to an ftp address does not happen.
    reader.asked.clear();
    ASSERT_TRUE(reader.open(site.url("/leave")));
    ASSERT_TRUE(pump_until(
        [&] {
          return std::find(reader.asked.begin(), reader.asked.end(), "ftp://127.0.0.1/file") !=
                 reader.asked.end();
        },
        std::chrono::seconds(60)));
    pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(backend.window_url("web-import"), site.url("/leave"));

    int before = reader.destroyed;
    backend.destroy_window("web-import");
    ASSERT_TRUE(pump_until([&] { return reader.destroyed == before + 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(backend.has_window("web-import"));
    EXPECT_FALSE(backend.window_url("web-import"));
    EXPECT_FALSE(reader.open("ftp://127.0.0.1/"));
    EXPECT_FALSE(backend.has_window("web-import"));
  });

  // A later run on the same data folder still has the site's cookie.
  session([&](GtkBackend&, Reader& reader) {
    ASSERT_TRUE(reader.open(site.url("/article")));
    ASSERT_TRUE(pump_until([&] { return reader.event("quilo-web-page"); }, std::chrono::seconds(60)));
  });
  std::string cookie;
  for (const auto& r : site.requests())
    if (r.path == "/article") cookie = r.header("Cookie");
  EXPECT_EQ(cookie, "session=abc");
}

// Answers the next dialog that opens: the file chooser with `path` (none cancels), a message
// dialog with its OK button. A chooser reads its folder before it takes a file, so the
// answer is given again until the dialog is gone.
int g_answering = 0;  // answers not yet finished, on the main loop only

void answer_dialog_when_open(std::optional<std::string> path) {
  ++g_answering;
  struct Answer {
    std::optional<std::string> path;
    bool answered = false;
  };
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* a = static_cast<Answer*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* w = all; w; w = w->next)
          if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            dialog = GTK_WIDGET(w->data);
        g_list_free(all);
        if (!dialog) {
          if (!a->answered) return G_SOURCE_CONTINUE;
          delete a;
          --g_answering;
          return G_SOURCE_REMOVE;
        }
        a->answered = true;
        if (GTK_IS_FILE_CHOOSER(dialog) && a->path) {
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), a->path->c_str());
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else if (GTK_IS_FILE_CHOOSER(dialog)) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        } else {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        return G_SOURCE_CONTINUE;
      },
      new Answer{std::move(path)});
}

TEST_F(BackendTest, DialogsAnswerWithTheChosenPathsOrNothing) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  fs::path chosen = fs::path(QUILO_TEST_DATA) / "paper.pdf";

  // Asked from a command's thread: the dialog runs on the main loop, the caller waits.
  auto ask = [&](shell::DialogRequest request) {
    auto answer = std::async(std::launch::async, [&] { return backend.dialog(request); });
    auto ready = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!pump_until([&] { return ready() && g_answering == 0; }, std::chrono::seconds(60)))
      return shell::DialogAnswer{Json("no answer")};
    return answer.get();
  };
  answer_dialog_when_open(chosen.string());
  EXPECT_EQ(ask({shell::DialogRequest::Kind::OpenFile, "Pick a paper", {"pdf"}}), Json(chosen.string()));
  answer_dialog_when_open(std::nullopt);
  EXPECT_EQ(ask({shell::DialogRequest::Kind::OpenFile, "Pick a paper", {}}), std::nullopt);
  answer_dialog_when_open(chosen.string());
  EXPECT_EQ(ask({shell::DialogRequest::Kind::OpenFiles, "Pick papers", {}}), Json::array({chosen.string()}));
  answer_dialog_when_open(std::nullopt);
  EXPECT_EQ(ask({shell::DialogRequest::Kind::Confirm, "Remove the source?", {}}), Json(true));
}

// The icon the window manager shows: the window's _NET_WM_ICON, width and height first, then
// the pixels; {0, 0} when the window has none.
std::pair<long, long> window_manager_icon(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::pair<long, long> size{0, 0};
  if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("_NET_WM_ICON"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, G_MAXLONG, FALSE, &type, &format,
                       &length, &data) &&
      data) {
    // Items of format 32 come as longs.
    const auto* items = reinterpret_cast<const long*>(data);
    auto count = static_cast<long>(static_cast<std::size_t>(length) / sizeof(long));
    if (count >= 2 && count >= 2 + items[0] * items[1]) size = {items[0], items[1]};
  }
  g_free(data);
  return size;
}

TEST_F(BackendTest, WindowsShowQuilosIcon) {
  net::fake::Server site;
  site.route("GET", "/page", net::fake::Reply::ok("<!doctype html><title>Page</title>", "text/html"));
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  PageWindowSpec spec;
  spec.label = "web-import";
  spec.title = "Page";
  spec.url = site.url("/page");
  ASSERT_TRUE(backend.open_page_window(std::move(spec)));
  GtkWindow* page = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next)
    if (const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        title && std::string_view(title) == "Page")
      page = GTK_WINDOW(w->data);
  g_list_free(all);
  ASSERT_NE(main_toplevel(), nullptr);
  ASSERT_NE(page, nullptr);
  for (GtkWindow* window : {main_toplevel(), page}) {
    SCOPED_TRACE(gtk_window_get_title(window));
    auto [width, height] = window_manager_icon(GTK_WIDGET(window));
    EXPECT_GE(width, 16);
    EXPECT_EQ(width, height);
  }
}

// Work asked from another thread while the main thread is between two turns of its loop (no
// one holds the main context) waits for the loop: run on the asking thread, it would touch
// the toolkit off its thread, where the web engine aborts the process.
TEST_F(BackendTest, WorkFromAnotherThreadWaitsForTheMainLoop) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  GtkWindow* window = main_toplevel();
  ASSERT_NE(window, nullptr);
  std::thread([&] { backend.set_window_title("main", "Renamed"); }).join();
  EXPECT_STREQ(gtk_window_get_title(window), "Quilo");
  EXPECT_TRUE(pump_until([&] { return std::string_view(gtk_window_get_title(window)) == "Renamed"; },
                         std::chrono::seconds(10)));
  // A question that waits for its answer gets it once the loop turns.
  std::optional<std::optional<std::string>> url;
  std::thread asker([&] { url = backend.window_url("nowhere"); });
  EXPECT_TRUE(pump_until([&] { return url.has_value(); }, std::chrono::seconds(10)));
  asker.join();
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->has_value());
}

// Once the loop has ended no dialog opens any more: the asking command hears "nothing chosen"
// instead of waiting for ever, and no dialog comes up later from the stale request.
TEST_F(BackendTest, ADialogAskedAfterTheLoopEndedAnswersNothing) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  EXPECT_TRUE(backend.request_exit(3));
  EXPECT_EQ(backend.run(), 3);
  auto answer = std::make_shared<std::promise<shell::DialogAnswer>>();
  auto future = answer->get_future();
  std::thread([&backend, answer] {
    answer->set_value(backend.dialog({shell::DialogRequest::Kind::OpenFile, "Pick a paper", {}}));
  }).detach();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::nullopt);
  auto dialog_open = [] {
    GList* all = gtk_window_list_toplevels();
    bool open = false;
    for (GList* w = all; w; w = w->next)
      open = open || (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)));
    g_list_free(all);
    return open;
  };
  EXPECT_FALSE(pump_until(dialog_open, std::chrono::seconds(1)));
}

TEST_F(BackendTest, DesktopServicesThatCannotServeSayWhy) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  auto none = backend.launch({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no program to start");
  auto missing = backend.launch({"/nonexistent/quilo-test-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot start /nonexistent/quilo-test-program: "))
      << missing.error();
  auto unknown = backend.open_uri("quilo-test-nothing-opens-this:x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("cannot open quilo-test-nothing-opens-this:x: "))
      << unknown.error();
  // No notification service runs on this display's session.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto note = backend.notify("Title", "Body");
    ASSERT_FALSE(note);
    EXPECT_FALSE(note.error().empty());
  }
}

TEST_F(BackendTest, SchemesChildViewsAndWindowSignals) {
  net::fake::Server site;
  site.route("GET", "/one", net::fake::Reply::ok("<!doctype html><title>One</title><p>one</p>", "text/html"));
  site.route("GET", "/two", net::fake::Reply::ok("<!doctype html><title>Two</title><p>two</p>", "text/html"));
  site.route("GET", "/blocked", net::fake::Reply::ok("<!doctype html><title>Blocked</title>", "text/html"));
  site.route("GET", "/asks", net::fake::Reply::ok("<!doctype html><title>Asks</title>", "text/html"));

  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;

  // A scheme answered later from another thread, as page pictures are.
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  backend.serve_scheme("quilotest", [&](SchemeCall call) {
    asked.emplace_back(call.path, call.query);
    std::thread([call = std::move(call)] {
      call.respond(SchemeAnswer{
          200,
          {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "x-w"}, {"x-w", "3"}},
          "pixels"});
      call.respond(SchemeAnswer{500, {}, "a second answer is dropped"});
    }).detach();
  });
  std::vector<std::pair<std::string, Json>> events;
  backend.set_event_handler(
      [&](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); });
  PageWindowSpec spec;
  spec.label = "web-import";
  spec.url = site.url("/asks");
  spec.init_script = R"JS(
    window.addEventListener("DOMContentLoaded", async () => {
      const r = await fetch("quilotest://localhost/7/2/65536?quick");
      window.__QUILO_INTERNALS__.emit("quilo-web-page",
        { status: r.status, body: await r.text(), w: r.headers.get("x-w") });
    });)JS";
  ASSERT_TRUE(backend.open_page_window(std::move(spec)));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(events[0].second, Json::parse(R"({"status":200,"body":"pixels","w":"3"})"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "/7/2/65536");
  EXPECT_EQ(asked[0].second, "quick");

  // A child web view over the main window's page.
  std::vector<std::string> loads, titles, refused;
  ChildViewSpec child;
  child.parent = "main";
  child.label = "web-embed";
  child.url = site.url("/one");
  child.x = 10;
  child.y = 20;
  child.width = 300;
  child.height = 200;
  child.on_page_load = [&](std::string_view event, std::string_view url) {
    loads.push_back(std::string(event) + " " + std::string(url));
  };
  child.on_title = [&](std::string_view title) { titles.emplace_back(title); };
  child.allow_navigation = [&](std::string_view url) {
    bool ok = !url.ends_with("/blocked");
    if (!ok) refused.emplace_back(url);
    return ok;
  };
  ASSERT_TRUE(backend.create_child_view(child));
  EXPECT_TRUE(backend.has_child_view("web-embed"));
  EXPECT_FALSE(backend.create_child_view(child));  // the label is taken
  ChildViewSpec orphan = child;
  orphan.label = "other";
  orphan.parent = "nowhere";
  EXPECT_FALSE(backend.create_child_view(orphan));
  orphan.parent = "main";
  orphan.url = "file:///etc/passwd";
  EXPECT_FALSE(backend.create_child_view(orphan));
  ASSERT_TRUE(pump_until(
      [&] { return std::find(loads.begin(), loads.end(), "finished " + site.url("/one")) != loads.end(); },
      std::chrono::seconds(60)));
  ASSERT_TRUE(pump_until([&] { return std::find(titles.begin(), titles.end(), "One") != titles.end(); },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(backend.child_view_navigate("web-embed", site.url("/blocked")));
  ASSERT_TRUE(pump_until([&] { return !refused.empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(backend.child_view_navigate("web-embed", site.url("/two")));
  ASSERT_TRUE(pump_until([&] { return backend.child_view_url("web-embed") == site.url("/two"); },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(backend.child_view_run_script("web-embed", "document.title = 'Changed'"));
  ASSERT_TRUE(pump_until([&] { return std::find(titles.begin(), titles.end(), "Changed") != titles.end(); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(backend.child_view_bounds("web-embed", 5, 5, 120, 80));
  EXPECT_TRUE(backend.child_view_visible("web-embed", false));
  EXPECT_TRUE(backend.child_view_reload("web-embed"));
  EXPECT_TRUE(backend.child_view_close("web-embed"));
  EXPECT_FALSE(backend.has_child_view("web-embed"));
  EXPECT_FALSE(backend.child_view_url("web-embed"));
  EXPECT_FALSE(backend.child_view_close("web-embed"));

  // Window signals: a close request the handler keeps does not close.
  std::vector<std::pair<std::string, WindowSignal>> signals;
  backend.set_window_signal_handler([&](std::string_view label, WindowSignal what) {
    signals.emplace_back(std::string(label), what);
    return what == WindowSignal::CloseRequested;
  });
  backend.show_window("main");
  GtkWindow* window = main_toplevel();
  ASSERT_NE(window, nullptr);
  gtk_window_close(window);
  const std::pair<std::string, WindowSignal> close_request{"main", WindowSignal::CloseRequested};
  EXPECT_TRUE(
      pump_until([&] { return std::find(signals.begin(), signals.end(), close_request) != signals.end(); },
                 std::chrono::seconds(10)));
  EXPECT_TRUE(backend.window_visible("main"));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(backend.scale_factor("main"), 1.0);
  EXPECT_TRUE(backend.focused("main").has_value());
  EXPECT_EQ(backend.fullscreen("main"), false);
  EXPECT_FALSE(backend.scale_factor("nowhere"));
}

// The web views laid over a window's page, without the page's own.
std::vector<GtkWidget*> laid_over(GtkWindow* window) {
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(overlay));
  GList* all = gtk_container_get_children(GTK_CONTAINER(overlay));
  std::vector<GtkWidget*> out;
  for (GList* c = all; c; c = c->next)
    if (c->data != page) out.push_back(GTK_WIDGET(c->data));
  g_list_free(all);
  return out;
}

void send_focus(GtkWindow* window, bool in) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in;
  gtk_widget_send_focus_change(GTK_WIDGET(window), event);
  gdk_event_free(event);
}

TEST_F(BackendTest, TheShellsCallsReachWindowsWebViewsAndSchemes) {
  net::fake::Server site;
  site.route("GET", "/one", net::fake::Reply::ok("<!doctype html><title>One</title><p>one</p>", "text/html"));
  site.route("GET", "/asks", net::fake::Reply::ok("<!doctype html><title>Asks</title>", "text/html"));
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& gtk = **made;
  shell::ShellBackend& backend = gtk;

  // Every call on a window or web view that does not exist fails and names it.
  using Call = std::function<std::string()>;
  auto why = [](const auto& result) { return result ? std::string("succeeded") : result.error(); };
  const std::vector<std::pair<const char*, Call>> missing = {
      {"window_focused", [&] { return why(backend.window_focused("nowhere")); }},
      {"window_fullscreen", [&] { return why(backend.window_fullscreen("nowhere")); }},
      {"set_window_fullscreen", [&] { return why(backend.set_window_fullscreen("nowhere", true)); }},
      {"window_scale_factor", [&] { return why(backend.window_scale_factor("nowhere")); }},
      {"print", [&] { return why(backend.print("nowhere")); }},
      {"webview_navigate", [&] { return why(backend.webview_navigate("nowhere", site.url("/one"))); }},
      {"webview_set_bounds", [&] { return why(backend.webview_set_bounds("nowhere", {})); }},
      {"webview_show", [&] { return why(backend.webview_show("nowhere")); }},
      {"webview_hide", [&] { return why(backend.webview_hide("nowhere")); }},
      {"webview_close", [&] { return why(backend.webview_close("nowhere")); }},
      {"webview_reload", [&] { return why(backend.webview_reload("nowhere")); }},
      {"webview_run_script", [&] { return why(backend.webview_run_script("nowhere", "1")); }},
      {"webview_url", [&] { return why(backend.webview_url("nowhere")); }},
  };
  for (const auto& [name, call] : missing) {
    std::string error = call();
    EXPECT_NE(error.find("`nowhere`"), std::string::npos) << name << ": " << error;
  }
  EXPECT_FALSE(backend.has_webview("nowhere"));

  // The window as the shell asks about it.
  backend.show_window("main");
  GtkWindow* window = main_toplevel();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(backend.window_scale_factor("main"), 1.0);
  EXPECT_EQ(backend.window_fullscreen("main"), false);
  EXPECT_TRUE(backend.window_focused("main").has_value());

  // Focus changes reach the application's window-event handler, and the signal handler too.
  std::vector<std::pair<std::string, shell::WindowEvent>> events;
  std::vector<WindowSignal> signals;
  backend.set_window_event_handler([&](std::string_view label, shell::WindowEvent event) {
    events.emplace_back(std::string(label), event);
    return false;
  });
  gtk.set_window_signal_handler([&](std::string_view, WindowSignal what) {
    signals.push_back(what);
    return false;
  });
  send_focus(window, true);
  send_focus(window, false);
  const std::vector<std::pair<std::string, shell::WindowEvent>> focus = {
      {"main", shell::WindowEvent::FocusGained}, {"main", shell::WindowEvent::FocusLost}};
  EXPECT_EQ(events, focus);
  EXPECT_EQ(signals, (std::vector{WindowSignal::FocusGained, WindowSignal::FocusLost}));

  // A child web view through the shell's calls: bounds land where they were asked.
  std::vector<std::string> loads, titles;
  shell::ChildWebViewSpec child;
  child.parent = "main";
  child.label = "web-embed";
  child.url = site.url("/one");
  child.bounds = {10, 20, 300, 200};
  child.on_page_load = [&](std::string_view event, std::string_view url) {
    loads.push_back(std::string(event) + " " + std::string(url));
  };
  child.on_title = [&](std::string_view title) { titles.emplace_back(title); };
  ASSERT_TRUE(backend.create_child_webview(child));
  EXPECT_TRUE(backend.has_webview("web-embed"));
  auto over = laid_over(window);
  ASSERT_EQ(over.size(), 1u);
  GtkWidget* view = over[0];
  auto placed = [](GtkWidget* w) {
    int width = 0, height = 0;
    gtk_widget_get_size_request(w, &width, &height);
    return std::vector{gtk_widget_get_margin_start(w), gtk_widget_get_margin_top(w), width, height};
  };
  EXPECT_EQ(placed(view), (std::vector{10, 20, 300, 200}));
  ASSERT_TRUE(pump_until(
      [&] { return std::find(loads.begin(), loads.end(), "finished " + site.url("/one")) != loads.end(); },
      std::chrono::seconds(60)));
  EXPECT_EQ(backend.webview_url("web-embed"), site.url("/one"));
  ASSERT_TRUE(backend.webview_run_script("web-embed", "document.title = 'Ran'"));
  EXPECT_TRUE(pump_until([&] { return std::find(titles.begin(), titles.end(), "Ran") != titles.end(); },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(backend.webview_set_bounds("web-embed", {5, 6, 120, 80}));
  EXPECT_EQ(placed(view), (std::vector{5, 6, 120, 80}));
  ASSERT_TRUE(backend.webview_hide("web-embed"));
  EXPECT_FALSE(gtk_widget_get_visible(view));
  ASSERT_TRUE(backend.webview_show("web-embed"));
  EXPECT_TRUE(gtk_widget_get_visible(view));
  ASSERT_TRUE(backend.webview_reload("web-embed"));
  ASSERT_TRUE(backend.webview_close("web-embed"));
  EXPECT_FALSE(backend.has_webview("web-embed"));
  EXPECT_TRUE(laid_over(window).empty());

  // A scheme registered through the shell, answered from another thread.
  std::vector<shell::SchemeRequest> asked;
  backend.register_scheme("quiloshell", [&](shell::SchemeRequest request, shell::SchemeResponder respond) {
    asked.push_back(request);
    std::thread([respond = std::move(respond)] {
      respond(shell::SchemeResponse{201, {{"Access-Control-Allow-Origin", "*"}}, "picture"});
    }).detach();
  });
  std::vector<Json> page_events;
  gtk.set_event_handler([&](std::string_view, const Json& p) { page_events.push_back(p); });
  PageWindowSpec page;
  page.label = "web-import";
  page.url = site.url("/asks");
  page.init_script = R"JS(
    window.addEventListener("DOMContentLoaded", async () => {
      const r = await fetch("quiloshell://localhost/3/1?fast");
      window.__QUILO_INTERNALS__.emit("quilo-web-page", { status: r.status, body: await r.text() });
    });)JS";
  ASSERT_TRUE(gtk.open_page_window(std::move(page)));
  ASSERT_TRUE(pump_until([&] { return !page_events.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(page_events[0], Json::parse(R"({"status":201,"body":"picture"})"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].webview, "web-import");
  EXPECT_EQ(asked[0].path, "/3/1");
  EXPECT_EQ(asked[0].query, "fast");

  // Printing opens the print panel over the window and returns before the person answers.
  GtkWindow* panel_parent = nullptr;
  bool panel_seen = false;
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* seen = static_cast<std::pair<bool*, GtkWindow**>*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* panel = nullptr;
        for (GList* w = all; w; w = w->next)
          if (std::string_view(G_OBJECT_TYPE_NAME(w->data)) == "GtkPrintUnixDialog")
            panel = GTK_WIDGET(w->data);
        g_list_free(all);
        if (!panel) return G_SOURCE_CONTINUE;
        *seen->first = true;
        *seen->second = gtk_window_get_transient_for(GTK_WINDOW(panel));
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
        delete seen;
        return G_SOURCE_REMOVE;
      },
      new std::pair<bool*, GtkWindow**>(&panel_seen, &panel_parent));
  ASSERT_TRUE(backend.print("main"));
  EXPECT_FALSE(panel_seen);
  EXPECT_TRUE(pump_until([&] { return panel_seen; }, std::chrono::seconds(30)));
  EXPECT_EQ(panel_parent, window);

  // Without a notification service that shows actions the caller is told, to fall back.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto note = backend.notify_linked({"quilolink://library", "Title", "Body"});
    ASSERT_FALSE(note);
    EXPECT_FALSE(note.error().empty());
  }
}

TEST_F(BackendTest, ExitRequestedFromAnotherThreadEndsTheRunWithItsCode) {
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE((*made)->request_exit(5));
  });
  EXPECT_EQ((*made)->run(), 5);
  asker.join();
  // Once asked, a later run ends at once with the first code.
  EXPECT_TRUE((*made)->request_exit(6));
  EXPECT_EQ((*made)->run(), 5);
}

}  // namespace
}  // namespace quilo::gtk
