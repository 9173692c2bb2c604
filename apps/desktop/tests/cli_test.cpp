// Runs the built quilo and quilo-invoke executables as child processes against
// temporary data folders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using quilo::Json;

struct Result {
  int code = -1;
  std::string out;
  std::vector<Json> lines() const {
    std::vector<Json> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) v.push_back(Json::parse(l));
    return v;
  }
};

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "desktop-cli" / name;
  fs::remove_all(p);
  fs::create_directories(p / "run");
  return p;
}

namespace platform = quilo::platform;
using platform::Child;
using platform::Signal;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts `program` with `args` against the folders under `root`; its standard output goes
// to `out_path`. `env` adds to (or removes from) the child's environment.
Child start(const fs::path& root, const std::string& program, const std::vector<std::string>& args,
            const fs::path& out_path, const std::string& stdin_text = {}, const Env& env = {}) {
  platform::SpawnOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"XDG_RUNTIME_DIR", (root / "run").string()},
                 {"QUILO_DATA_DIR", (root / "data").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()},
                 {"QUILO_LOG", std::nullopt},
                 // These tests read the headless shell's lines, also where a display is at hand.
                 {"QUILO_SHELL", "headless"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdout_file = out_path;
  options.stdin_text = stdin_text;
  auto child = platform::spawn(options);
  if (!child) ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
  return std::move(child).value();
}

// The exit code, or 128 and the signal that ended the child; that signal in `signal_out`.
int wait_code(Child& child, int* signal_out = nullptr) {
  platform::ExitStatus status = child.wait();
  if (signal_out) *signal_out = status.signal;
  return status.shell_code();
}

std::string slurp(const fs::path& p) {
  auto t = quilo::base::read_file(p);
  return t ? *t : std::string();
}

Result run(const fs::path& root, const std::string& program, const std::vector<std::string>& args,
           const std::string& stdin_text = {}, const Env& env = {}) {
  fs::path out =
      root / fmt::format("out-{}.txt", std::chrono::steady_clock::now().time_since_epoch().count());
  Child child = start(root, program, args, out, stdin_text, env);
  Result r;
  r.code = wait_code(child);
  r.out = slurp(out);
  return r;
}

[[nodiscard]] Result invoke(const fs::path& root, const std::vector<std::string>& args,
                            const std::string& stdin_text = {}, const Env& env = {}) {
  return run(root, QUILO_INVOKE_BIN, args, stdin_text, env);
}

bool wait_for(const std::function<bool()>& ok, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// Starts `quilo` and waits until its setup has run (the marker exists and it listens).
Child start_quilo(const fs::path& root, const fs::path& out, std::vector<std::string> args = {}) {
  Child child = start(root, QUILO_BIN, args, out);
  EXPECT_TRUE(wait_for([&] {
    if (!fs::exists(root / "data" / "logs" / "running")) return false;
    for (auto& e : fs::directory_iterator(root / "run"))
      if (e.path().extension() == ".sock") return true;
    return false;
  }));
  return child;
}

std::vector<Json> failures(const fs::path& root) {
  std::vector<Json> v;
  std::istringstream in(slurp(root / "data" / "logs" / "failures.jsonl"));
  for (std::string l; std::getline(in, l);) v.push_back(Json::parse(l));
  return v;
}

TEST(InvokeCliTest, AnswersAndExitCodes) {
  fs::path root = scratch("answers");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* line;
  } cases[] = {
      {{"ping", R"({"message":"  "})"}, 0, R"({"ok":{"message":"pong","coreVersion":"0.3.4"}})"},
      {{"ping", R"({"message":" hi "})"}, 0, R"({"ok":{"message":" hi ","coreVersion":"0.3.4"}})"},
      // Unicode white space counts as empty; a zero-width space is text
      {{"ping", R"({"message":"\u3000\u00a0\u2028\t"})"},
       0,
       R"({"ok":{"message":"pong","coreVersion":"0.3.4"}})"},
      {{"ping", R"({"message":"\u200b"})"}, 0, "{\"ok\":{\"message\":\"\u200B\",\"coreVersion\":\"0.3.4\"}}"},
      {{"ping", "{}"},
       1,
       R"({"err":"invalid args `message` for command `ping`: command ping missing required key message"})"},
      {{"ping", "[]"},
       1,
       R"({"err":"invalid args `message` for command `ping`: command ping missing required key message"})"},
      {{"troubleshoot_record", R"({"area":"app","message":"m"})"},
       1,
       R"({"err":"invalid args `fix` for command `troubleshoot_record`: command troubleshoot_record missing required key fix"})"},
      {{"ping "}, 2, R"({"err":"Command ping  not found"})"},
      {{"Ping"}, 2, R"({"err":"Command Ping not found"})"},
      {{"web_view_supported"}, 0, R"({"ok":true})"},
      {{"update_pending"}, 0, R"({"ok":null})"},
      {{"update_restart"}, 1, R"({"err":{"kind":"update","message":"No update is waiting."}})"},
      {{"ai_try_cancel"}, 0, R"({"ok":null})"},
      {{"chat_send", "{}"},
       1,
       R"({"err":{"kind":"internal","message":"The command `chat_send` is not available in this build."}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--data-dir", (root / "data").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = invoke(root, args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.out;
    ASSERT_FALSE(r.lines().empty()) << c.args[0];
    EXPECT_EQ(r.lines().back().dump(), c.line);
  }
  auto bytes = invoke(root, {"--data-dir", (root / "data").string(), "--body", "/etc/hostname", "ping"});
  EXPECT_EQ(
      bytes.lines().back().dump(),
      R"({"err":"invalid args `message` for command `ping`: command ping expected a value for key message but the IPC call used a bytes payload"})");
}

TEST(InvokeCliTest, ServeAnswersEveryRequestWithItsId) {
  fs::path root = scratch("serve");
  std::string input = R"({"id":1,"cmd":"ping","args":{"message":"a"}})"
                      "\n"
                      R"({"id":"b","cmd":"notification_settings_open"})"
                      "\n"
                      R"({"id":3,"cmd":"nope"})"
                      "\n"
                      R"({"id":4,"cmd":"word_stop_offering"})"
                      "\n"
                      R"({"id":5,"cmd":"word_stop_offering"})"
                      "\n";
  auto r = invoke(root, {"--data-dir", (root / "data").string(), "--serve"}, input,
                  {{"XDG_CURRENT_DESKTOP", "GNOME"}});
  EXPECT_EQ(r.code, 0);
  std::map<std::string, Json> by_id;
  std::vector<Json> shell_lines;
  for (auto& l : r.lines()) {
    if (l.contains("id")) by_id[l["id"].dump()] = l;
    else shell_lines.push_back(l);
  }
  ASSERT_EQ(by_id.size(), 5u) << r.out;
  EXPECT_EQ(by_id["1"]["ok"]["message"], "a");
  EXPECT_TRUE(by_id["\"b\""]["ok"].is_null());
  EXPECT_EQ(by_id["3"]["err"], "Command nope not found");
  EXPECT_TRUE(by_id["5"]["ok"].is_null());
  ASSERT_EQ(shell_lines.size(), 1u);
  EXPECT_EQ(shell_lines[0].dump(), R"({"shell":"launch","argv":["gnome-control-center","notifications"]})");
  fs::path marker = root / "data" / "word" / "dont-ask";
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST(InvokeCliTest, ServeAnswersMalformedRequestsWithAnErrorAndGoesOn) {
  fs::path root = scratch("serve-bad");
  std::string input =
      "[1]\n"
      "5\n"
      "{\"id\":1,\"cmd\":5}\n"
      "{\"id\":2}\n"
      "{\"id\":3,\"cmd\":\"ping\",\"bodyB64\":\"not base64!\"}\n"
      "{\"id\":[[[1]]],\"cmd\":\"ping\"}\n"s +
      // Nested far deeper than any request needs.
      "{\"id\":5,\"cmd\":\"ping\",\"args\":{\"message\":" + std::string(100000, '[') +
      std::string(100000, ']') + "}}\n" +
      "{\"id\":6,\"cmd\":\"ping\",\"args\":{\"message\":[[[[1]]]]}}\n"
      "{\"id\":4,\"cmd\":\"ping\",\"args\":{\"message\":\"still here\"}}\n";
  auto r = invoke(root, {"--data-dir", (root / "data").string(), "--serve"}, input);
  EXPECT_EQ(r.code, 0) << r.out.substr(0, 2000);
  auto lines = r.lines();
  ASSERT_EQ(lines.size(), 9u) << r.out.substr(0, 2000);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(lines[i]["err"].is_string()) << lines[i].dump();
  EXPECT_TRUE(lines[0]["id"].is_null());
  EXPECT_EQ(lines[2]["id"], 1);
  EXPECT_EQ(lines[4]["id"], 3);
  EXPECT_TRUE(lines[5]["id"].is_null());
  EXPECT_TRUE(lines[6]["id"].is_null()) << "too deep to read";
  EXPECT_EQ(
      lines[7].dump(),
      R"({"id":6,"err":"invalid args `message` for command `ping`: type must be string, but is array"})");
  EXPECT_EQ(lines[8].dump(), R"({"id":4,"ok":{"message":"still here","coreVersion":"0.3.4"}})");
  EXPECT_FALSE(fs::exists(root / "data" / "logs" / "running")) << "the run ended through the exit handler";
}

TEST(InvokeCliTest, UnusableArgumentsEndTheRunWithoutAnAbnormalEndRecord) {
  fs::path root = scratch("bad-args");
  std::string data = (root / "data").string();
  EXPECT_EQ(invoke(root, {"--data-dir", data, "ping", "{not json"}).code, 2);
  EXPECT_EQ(invoke(root, {"--data-dir", data, "--body", (root / "missing.bin").string(), "ping"}).code, 2);
  EXPECT_EQ(invoke(root, {"--data-dir", data, "web_view_supported"}).code, 0);
  EXPECT_TRUE(failures(root).empty()) << slurp(root / "data" / "logs" / "failures.jsonl");
}

TEST(InvokeCliTest, StartLinksNavigateAndHiddenKeepsTheWindowHidden) {
  fs::path root = scratch("links");
  auto r = invoke(root, {"--data-dir", (root / "data").string(), "--argv", "quilolink://x/y?z=1", "ping",
                         R"({"message":"m"})"});
  auto lines = r.lines();
  ASSERT_GE(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].dump(), R"({"event":"navigate","payload":"x/y"})");
  // A start at login may bring a link: its route opens all the same.
  auto hidden = invoke(root, {"--data-dir", (root / "data").string(), "--argv", "quilolink://x", "--argv",
                              "--hidden", "ping", R"({"message":"m"})"});
  ASSERT_EQ(hidden.lines().size(), 2u) << hidden.out;
  EXPECT_EQ(hidden.lines()[0].dump(), R"({"event":"navigate","payload":"x"})");
  // A link beside another argument is not a deep-link start: nothing navigates.
  auto two = invoke(root, {"--data-dir", (root / "data").string(), "--argv", "quilolink://x", "--argv",
                           "paper.pdf", "ping", R"({"message":"m"})"});
  EXPECT_EQ(two.lines().size(), 1u) << two.out;
}

TEST(InvokeCliTest, ServerBaseUrlComesFromTheEnvironment) {
  fs::path root = scratch("base-url");
  std::vector<std::string> args{"--data-dir", (root / "data").string(), "server_base_url"};
  auto set = invoke(root, args, {}, {{"QUILO_TELEMETRY_URL", " http://127.0.0.1:9/base// "}});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.lines().back().dump(), R"({"ok":"http://127.0.0.1:9/base"})");
  auto unset = invoke(root, args, {}, {{"QUILO_TELEMETRY_URL", std::nullopt}});
  EXPECT_EQ(unset.code, 0);
  EXPECT_EQ(unset.lines().back().dump(), R"({"ok":null})") << "this build names no service of its own";
}

TEST(QuiloCliTest, SecondStartHandsItsLinkToTheFirstAndExits) {
  fs::path root = scratch("second");
  fs::path out = root / "first.txt";
  Child first = start_quilo(root, out, {"--hidden"});

  auto locked = invoke(root, {"--data-dir", (root / "data").string(), "ping", R"({"message":"x"})"});
  EXPECT_EQ(locked.code, 3) << "a running quilo holds the data folder";

  auto second = run(root, QUILO_BIN, {"quilolink://library?tab=2"});
  EXPECT_EQ(second.code, 0);
  ASSERT_TRUE(wait_for([&] {
    return slurp(out).find(R"({"event":"navigate","payload":"library"})") != std::string::npos;
  })) << slurp(out);
  EXPECT_NE(slurp(out).find(R"({"event":"deep-link://new-url","payload":["quilolink://library?tab=2"]})"),
            std::string::npos);

  first.send(Signal::Interrupt);
  EXPECT_EQ(wait_code(first), 0);
  EXPECT_FALSE(fs::exists(root / "data" / "logs" / "running")) << "a clean exit removes the marker";
  EXPECT_NE(
      slurp(root / "data" / "logs" / "quilo.log").find("INFO quilo_desktop_lib::setup: Quilo 0.3.4 on linux"),
      std::string::npos);

  // The next start after a clean exit records nothing.
  EXPECT_EQ(invoke(root, {"--data-dir", (root / "data").string(), "web_view_supported"}).code, 0);
  EXPECT_TRUE(failures(root).empty());
}

TEST(QuiloCliTest, CrashIsRecordedByTheNextStartAndAForcedQuitToo) {
  fs::path root = scratch("crash");
  Child first = start_quilo(root, root / "first.txt");
  first.send(Signal::SegmentationFault);
  int sig = 0;
  wait_code(first, &sig);
  EXPECT_EQ(platform::signal_from_number(sig), Signal::SegmentationFault)
      << "the crash handler re-raises the signal";
  std::string native = slurp(root / "data" / "logs" / "quilo.native.log");
  EXPECT_TRUE(native.starts_with("native crash: signal 11 (SIGSEGV")) << native;

  auto take = invoke(root, {"--data-dir", (root / "data").string(), "troubleshoot_take_pending"});
  auto f = failures(root);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["area"], "crash");
  EXPECT_EQ(f[0]["message"], "Quilo crashed last time.");
  EXPECT_EQ(f[0]["detail"],
            "Its log is `previous` (and `native` on Windows); a panic there names the cause.");
  EXPECT_EQ(take.lines().back()["ok"], f[0]) << "the crash waits as the pending fix";
  auto again = invoke(root, {"--data-dir", (root / "data").string(), "troubleshoot_take_pending"});
  EXPECT_TRUE(again.lines().back()["ok"].is_null());

  // Killed from outside without any crash line: a forced quit.
  Child second = start_quilo(root, root / "second.txt");
  second.send(Signal::Kill);
  wait_code(second);
  (void)invoke(root, {"--data-dir", (root / "data").string(), "web_view_supported"});
  f = failures(root);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["area"], "app");
  EXPECT_EQ(f[1]["message"], "Quilo didn't close properly last time: it was forced to quit or ended.");
  EXPECT_TRUE(f[1]["provider"].is_null());
}

}  // namespace

namespace {
TEST(QuiloCliTest, DatabaseHelperRunsBeforeAnySingleInstanceLogic) {
  fs::path root = scratch("db");
  Child first = start_quilo(root, root / "first.txt");
  auto migrated = run(root, QUILO_BIN, {"db", "migrate", (root / "library.db").string()});
  EXPECT_EQ(migrated.code, 0) << migrated.out;
  EXPECT_TRUE(fs::exists(root / "library.db"));
  EXPECT_EQ(run(root, QUILO_BIN, {"db"}).code, 2);
  first.send(Signal::Terminate);
  EXPECT_EQ(wait_code(first), 0);
}
}  // namespace

namespace {
TEST(QuiloCliTest, ExtractReadsAPdfBesideARunningInstance) {
  fs::path root = scratch("extract");
  Child first = start_quilo(root, root / "first.txt");
  auto read = run(root, QUILO_BIN, {"extract", "/usr/share/doc/texlive-doc/latex/base/alltt.pdf"});
  ASSERT_EQ(read.code, 0) << read.out;
  const Json json = Json::parse(read.out);
  EXPECT_EQ(json["page_count"], 3);
  EXPECT_EQ(json["text_status"], "ok");
  ASSERT_EQ(json["segments"].size(), 3u);
  EXPECT_EQ(json["segments"][1]["section"], "2 The Implementation");
  EXPECT_TRUE(json["figures"].is_array());
  EXPECT_EQ(run(root, QUILO_BIN, {"extract"}).code, 2);
  first.send(Signal::Terminate);
  EXPECT_EQ(wait_code(first), 0);
}
}  // namespace
