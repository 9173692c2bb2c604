// Starts the real quilo on the X display this test runs under (ctest wraps it in
// xvfb-run) and checks its window from inside the page: the placeholder loads from the
// embedded files under the security policy, calls go through the invoke bridge, the
// access table refuses what it does not grant, and a deep link handed over by a later
// start shows the window and reaches the page as an event. The window's picture is kept
// as the test's artifact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using quilo::Json;
namespace platform = quilo::platform;

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs in the page once it has loaded (the body of an async function); its result comes
// back as JSON. It waits for the later start's deep link before it answers.
constexpr const char* kProbe = R"JS(
const bridge = window.__QUILO_INTERNALS__;
const out = { bridge: typeof bridge };
const until = async (check, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
};
const failure = async (promise) => {
  try { await promise; return null; } catch (e) { return typeof e === "string" ? e : e instanceof Error ? String(e) : JSON.stringify(e); }
};
out.visibleAtStart = await bridge.invoke("plugin:window|is_visible");
out.ready = await until(() => document.body.dataset.ready === "true", 20000);
out.name = document.getElementById("name").textContent;
out.version = document.getElementById("version").textContent;
out.ping = await bridge.invoke("ping", { message: "round trip" });
out.refusedPlugin = await failure(bridge.invoke("plugin:dialog|open", {}));
out.unknownCommand = await failure(bridge.invoke("no_such_command", {}));
out.badArguments = await failure(bridge.invoke("ping", { message: 7 }));
out.evalBlocked = await failure((async () => eval("1"))());
const answer = await fetch("/index.html");
out.policy = answer.headers.get("Content-Security-Policy");
const script = await fetch("/placeholder.js");
out.scriptPolicy = script.headers.get("Content-Security-Policy");
out.scriptType = script.headers.get("Content-Type");
out.inlineRan = await new Promise((resolve) => {
  window.__inline = false;
  const s = document.createElement("script");
  s.textContent = "window.__inline = true;";
  document.head.appendChild(s);
  setTimeout(() => resolve(window.__inline), 100);
});
// The PDF viewer's page pictures: the policy lets the fetch through to the scheme's handler,
// which answers (no document is open, so with a failure status).
const refused = [];
document.addEventListener("securitypolicyviolation", (e) => refused.push(e.blockedURI));
const picture = await fetch("pgraster://localhost/1/0/0").then(
  async (r) => ({ status: r.status, body: await r.text() }),
  (e) => ({ error: String(e) }));
await new Promise((r) => setTimeout(r, 100));
out.picture = picture;
out.pictureRefused = refused;
document.body.dataset.probe = "waiting";
out.routed = await until(() => document.body.dataset.route === "library/7", 30000);
out.route = document.getElementById("route").textContent;
out.visibleAfterLink = await until(() => bridge.invoke("plugin:window|is_visible"), 10000);
return out;
)JS";

TEST(Window, PlaceholderTalksToTheBackendThroughTheBridgeUnderThePolicy) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
  fs::path root = fs::path(QUILO_TEST_TMP) / "window";
  fs::remove_all(root);
  fs::create_directories(root / "run");
  fs::create_directories(root / "probe");
  std::ofstream(root / "probe" / "probe.js") << kProbe;

  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "share").string()},
      {"QUILO_LOG", std::nullopt},
      {"QUILO_SHELL", std::nullopt},
  };
  platform::SpawnOptions first;
  first.argv = {QUILO_BIN, "--data-dir", (root / "data").string(), "--hidden"};
  first.env = env;
  first.env.emplace_back("QUILO_WINDOW_PROBE", (root / "probe").string());
  first.stdout_file = root / "first.out";
  first.stderr_file = root / "first.err";
  auto running = platform::spawn(first);
  ASSERT_TRUE(running) << running.error().message();

  bool loaded = wait_for([&] { return fs::exists(root / "probe" / "loaded"); }, std::chrono::seconds(90));
  EXPECT_TRUE(loaded) << quilo::base::read_file(root / "first.err").value_or("");
  if (loaded) {
    // A later start hands its deep link over to the running one and ends.
    platform::SpawnOptions second;
    second.argv = {QUILO_BIN, "--data-dir", (root / "data").string(), "quilolink://library/7?tab=2"};
    second.env = env;
    second.env.emplace_back("QUILO_SHELL", "headless");
    second.stdout_file = root / "second.out";
    second.stderr_file = root / "second.err";
    auto handed = platform::spawn(second);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->wait().shell_code(), 0) << quilo::base::read_file(root / "second.err").value_or("");
  }
  bool answered = loaded && wait_for([&] { return fs::exists(root / "probe" / "result.json"); },
                                     std::chrono::seconds(90));
  // The deep-link registration runs beside the window; it is given its moment before the end.
  fs::path entry = root / "share" / "applications" / "com.quilolabs.quilo.desktop";
  bool xdg_mime = fs::exists("/usr/bin/xdg-mime");
  (void)wait_for(
      [&] { return fs::exists(entry) && (!xdg_mime || fs::exists(root / "config" / "mimeapps.list")); },
      std::chrono::seconds(20));
  running->send(platform::Signal::Terminate);
  int code = running->wait().shell_code();
  ASSERT_TRUE(answered) << quilo::base::read_file(root / "first.err").value_or("");
  EXPECT_EQ(code, 0) << quilo::base::read_file(root / "first.err").value_or("");

  Json r = Json::parse(quilo::base::read_file(root / "probe" / "result.json").value_or("null"));
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["visibleAtStart"], false);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["name"], "Quilo");
  EXPECT_EQ(r["version"], "Version " QUILO_VERSION);
  EXPECT_EQ(r["ping"], Json::parse(R"({"message":"round trip","coreVersion":")" QUILO_VERSION R"("})"));
  EXPECT_EQ(r["refusedPlugin"], "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(r["unknownCommand"], "Command no_such_command not found");
  EXPECT_TRUE(r["badArguments"].is_string() && !r["badArguments"].get<std::string>().empty());
  ASSERT_TRUE(r["evalBlocked"].is_string());
  EXPECT_NE(r["evalBlocked"].get<std::string>().find("EvalError"), std::string::npos);
  ASSERT_TRUE(r["policy"].is_string());
  std::string policy = r["policy"];
  EXPECT_TRUE(policy.starts_with("default-src 'self'; ")) << policy;
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com;"), std::string::npos);
  EXPECT_TRUE(r["scriptPolicy"].is_null());
  EXPECT_EQ(r["scriptType"], "text/javascript");
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["routed"], true);
  EXPECT_EQ(r["route"], "Opened: library/7");
  EXPECT_EQ(r["visibleAfterLink"], true);
  EXPECT_EQ(r["pictureRefused"], Json::array());
  ASSERT_TRUE(r["picture"]["status"].is_number_integer());
  EXPECT_GE(r["picture"]["status"].get<int>(), 400);

  // The desktop opens quilolink:// links with this program, through its entry in the data folder.
  ASSERT_TRUE(fs::exists(entry));
  std::string text = quilo::base::read_file(entry).value_or("");
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quilolink;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + fs::canonical(QUILO_BIN).string() + "\" %u\n"), std::string::npos)
      << text;
  if (xdg_mime) {
    EXPECT_NE(quilo::base::read_file(root / "config" / "mimeapps.list")
                  .value_or("")
                  .find("x-scheme-handler/quilolink=com.quilolabs.quilo.desktop"),
              std::string::npos);
  }

  // The window's picture, kept beside the test's other output.
  fs::path picture = root / "probe" / "window.png";
  ASSERT_TRUE(fs::exists(picture));
  auto png = quilo::base::read_file(picture).value_or("");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1440u);
  EXPECT_EQ(be32(20), 900u);
  fs::create_directories(fs::path(QUILO_TEST_TMP) / "artifacts");
  fs::copy_file(picture, fs::path(QUILO_TEST_TMP) / "artifacts" / "window.png",
                fs::copy_options::overwrite_existing);
}

TEST(Window, WithoutADisplayQuiloRunsHeadlessAndSaysSo) {
  fs::path root = fs::path(QUILO_TEST_TMP) / "window-none";
  fs::remove_all(root);
  fs::create_directories(root / "run");
  platform::SpawnOptions start;
  start.argv = {QUILO_BIN, "--data-dir", (root / "data").string()};
  start.env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
               {"XDG_CONFIG_HOME", (root / "config").string()},
               {"QUILO_LOG", std::nullopt},
               {"QUILO_SHELL", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}};
  start.stdout_file = root / "out";
  start.stderr_file = root / "err";
  auto running = platform::spawn(start);
  ASSERT_TRUE(running) << running.error().message();
  bool up =
      wait_for([&] { return fs::exists(root / "data" / "logs" / "running"); }, std::chrono::seconds(30));
  running->send(platform::Signal::Terminate);
  EXPECT_EQ(running->wait().shell_code(), 0);
  EXPECT_TRUE(up);
  EXPECT_NE(quilo::base::read_file(root / "err").value_or("").find("quilo: running without a window: "),
            std::string::npos)
      << quilo::base::read_file(root / "err").value_or("");
}

}  // namespace
