// `quilo-invoke`: the application's real setup without a window, driven from a terminal.
// Its three parts: reading the arguments, one call, and the serve loop.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_run.hpp"
#include "app/run.hpp"
#include "commands/commands.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/ipc/dispatch.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {

constexpr const char* kInvokeUsage =
    "usage: quilo-invoke [--data-dir D] [--resource-dir R] [--hosts none|all] [--channel KEY]...\n"
    "                    [--body FILE] [--header K:V]... [--out FILE] [--linger MS] [--argv ARG]...\n"
    "                    COMMAND ['{\"key\":...}']\n"
    "       quilo-invoke [options] --serve   (one {\"id\",\"cmd\",\"args\",\"bodyB64\",\"headers\"} per line)\n";

struct InvokeArgs {
  std::optional<fs::path> data_dir, resource_dir, out_file, body_file;
  std::vector<std::string> channels, headers, app_args;
  bool hosts = false, serve = false;
  long linger_ms = 0;
  std::string command, json_args = "{}";
};

// The arguments, or the exit code when there is nothing to run (help, or unusable ones).
[[nodiscard]] std::expected<InvokeArgs, ExitCode> parse_invoke_args(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  InvokeArgs out;
  out.app_args.push_back(argv[0]);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--serve") out.serve = true;
    else if (a == "--data-dir" && (v = value())) out.data_dir = *v;
    else if (a == "--resource-dir" && (v = value())) out.resource_dir = *v;
    else if (a == "--hosts" && (v = value())) out.hosts = *v != "none";
    else if (a == "--channel" && (v = value())) out.channels.push_back(*v);
    else if (a == "--body" && (v = value())) out.body_file = *v;
    else if (a == "--header" && (v = value())) out.headers.push_back(*v);
    else if (a == "--out" && (v = value())) out.out_file = *v;
    else if (a == "--linger" && (v = value())) out.linger_ms = std::strtol(v->c_str(), nullptr, 10);
    else if (a == "--argv" && (v = value())) out.app_args.push_back(*v);
    else if (a == "--help" || a == "-h") {
      std::fputs(kInvokeUsage, stdout);
      return std::unexpected(ExitCode::Ok);
    } else if (a.starts_with("--")) {
      std::fputs(kInvokeUsage, stderr);
      return std::unexpected(ExitCode::Usage);
    } else if (out.command.empty()) out.command = a;
    else out.json_args = a;
  }
  if (!out.serve && out.command.empty()) {
    std::fputs(kInvokeUsage, stderr);
    return std::unexpected(ExitCode::Usage);
  }
  return out;
}

// The one call's payload: the body file with its headers, or the JSON arguments with a
// channel id put under each --channel key.
[[nodiscard]] std::expected<ipc::Payload, ExitCode> one_call_payload(const InvokeArgs& a) {
  if (a.body_file) {
    auto bytes = base::read_file(*a.body_file);
    if (!bytes) {
      std::fprintf(stderr, "quilo-invoke: cannot read %s\n", a.body_file->c_str());
      return std::unexpected(ExitCode::Usage);
    }
    ipc::RawBody raw{ipc::Bytes(bytes->begin(), bytes->end()), {}};
    for (const auto& h : a.headers) {
      auto colon = h.find(':');
      raw.headers.emplace_back(h.substr(0, colon), colon == std::string::npos ? "" : h.substr(colon + 1));
    }
    return raw;
  }
  auto read = ipc::parse_json(a.json_args);
  if (!read) {
    std::fprintf(stderr, "quilo-invoke: the arguments are not JSON: %s\n", read.error().c_str());
    return std::unexpected(ExitCode::Usage);
  }
  Json parsed = std::move(*read);
  std::uint64_t next_channel = 1;
  for (const auto& key : a.channels) {
    if (!parsed.is_object()) parsed = Json::object();
    parsed[key] = fmt::format("{}{}", ipc::kChannelPrefix, next_channel++);
  }
  return parsed;
}

// One call's answer, kept until the caller takes it.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Json> line;  // {"ok":...} or {"err":...}
  std::optional<ipc::Bytes> bytes;
};

struct LineResponder : ipc::Responder {
  std::shared_ptr<Pending> p;
  explicit LineResponder(std::shared_ptr<Pending> p) : p(std::move(p)) {}
  void resolve(ipc::Response v) override {
    std::lock_guard lock(p->m);
    if (auto* j = std::get_if<Json>(&v)) {
      p->line = Json{{"ok", *j}};
    } else {
      auto& b = std::get<ipc::Bytes>(v);
      p->line = Json{{"ok", Json{{"bytesB64", base::base64_encode(b)}}}};
      p->bytes = std::move(b);
    }
    p->cv.notify_all();
  }
  void reject(ipc::Rejection v) override {
    std::lock_guard lock(p->m);
    p->line = Json{{"err", std::move(v)}};
    p->cv.notify_all();
  }
};

// The answer line of a call: {"ok": value} (bytes as {"bytesB64"}) or {"err": value}.
Json answer_line(ipc::Response v) {
  if (auto* j = std::get_if<Json>(&v)) return Json{{"ok", std::move(*j)}};
  return Json{{"ok", Json{{"bytesB64", base::base64_encode(std::get<ipc::Bytes>(v))}}}};
}

// Calls of --serve still waiting for their answer.
struct Outstanding {
  std::mutex m;
  std::condition_variable cv;
  std::size_t count = 0;
  void add() {
    std::lock_guard lock(m);
    ++count;
  }
  void done() {
    std::lock_guard lock(m);
    --count;
    cv.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count == 0; });
  }
};

// Writes a --serve answer as soon as it comes, with the request's id first.
struct ServeResponder : ipc::Responder {
  LineWriter& writer;
  Json id;
  std::shared_ptr<Outstanding> outstanding;
  ServeResponder(LineWriter& w, Json id, std::shared_ptr<Outstanding> o)
      : writer(w), id(std::move(id)), outstanding(std::move(o)) {}
  void write(Json answer) {
    Json out = Json::object();
    out["id"] = id;
    for (auto& [k, v] : answer.items()) out[k] = v;
    writer.write(out);
    outstanding->done();
  }
  void resolve(ipc::Response v) override { write(answer_line(std::move(v))); }
  void reject(ipc::Rejection v) override { write(Json{{"err", std::move(v)}}); }
};

void linger(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ipc::InvokeRequest make_request(AppRun& run, std::string name, ipc::Payload payload) {
  return ipc::InvokeRequest{std::move(name), std::move(payload), run.app().call_context(), nullptr};
}

// One call: its answer line on standard output, its bytes to --out.
ExitCode run_one_call(AppRun& run, ipc::Dispatcher& dispatcher, const InvokeArgs& a, ipc::Payload payload) {
  auto pending = std::make_shared<Pending>();
  auto req = make_request(run, a.command, std::move(payload));
  req.responder = std::make_unique<LineResponder>(pending);
  if (!dispatcher.invoke(std::move(req))) {
    run.writer().write(Json{{"err", ipc::Dispatcher::not_found_text(a.command)}});
    return ExitCode::Usage;
  }
  {
    std::unique_lock lock(pending->m);
    pending->cv.wait(lock, [&] { return pending->line.has_value(); });
  }
  if (pending->bytes && a.out_file) {
    std::ofstream(*a.out_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(pending->bytes->data()),
               static_cast<std::streamsize>(pending->bytes->size()));
  }
  linger(a.linger_ms);
  run.writer().write(*pending->line);
  return pending->line->contains("ok") ? ExitCode::Ok : ExitCode::CommandFailed;
}

// One request a line from standard input; answers are printed as they come, each with
// the id of its request. A line that is not a request is answered with an error, and
// reading goes on. Ends once the input has ended and every call has answered.
void serve_loop(AppRun& run, ipc::Dispatcher& dispatcher, const InvokeArgs& a) {
  auto outstanding = std::make_shared<Outstanding>();
  auto fail = [&](const Json& id, std::string text) {
    run.writer().write(Json{{"id", id}, {"err", std::move(text)}});
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto read = ipc::parse_json(line);
    if (!read) {
      fail(nullptr, fmt::format("the request is not JSON: {}", read.error()));
      continue;
    }
    Json msg = std::move(*read);
    if (!msg.is_object()) {
      fail(nullptr, "the request is not a JSON object");
      continue;
    }
    Json id = nullptr;
    if (auto given = msg.find("id"); given != msg.end()) {
      if (!given->is_string() && !given->is_number() && !given->is_null()) {
        fail(nullptr, "the request's id is not a string or a number");
        continue;
      }
      id = *given;
    }
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
      fail(id, "the request has no command name (\"cmd\" as a string)");
      continue;
    }
    std::string name = cmd->get<std::string>();
    auto payload = ipc::message_payload(msg);
    if (!payload) {
      fail(id, "the request's bodyB64 is not base64");
      continue;
    }
    outstanding->add();
    auto req = make_request(run, name, std::move(*payload));
    req.responder = std::make_unique<ServeResponder>(run.writer(), id, outstanding);
    if (!dispatcher.invoke(std::move(req))) {
      outstanding->done();
      fail(id, ipc::Dispatcher::not_found_text(name));
    }
  }
  outstanding->wait_all();
  linger(a.linger_ms);
}
}  // namespace

int invoke_main(int argc, char** argv) {
  auto args = parse_invoke_args(argc, argv);
  if (!args) return exit_status(args.error());
  fs::path data_dir = args->data_dir ? *args->data_dir : base::default_data_dir();

  // The one call's payload is read before the run starts, so that unusable arguments end
  // the tool before setup marks the run as running.
  ipc::Payload payload;
  if (!args->serve) {
    auto read = one_call_payload(*args);
    if (!read) return exit_status(read.error());
    payload = std::move(*read);
  }

  auto run = AppRun::start({"quilo-invoke", data_dir, resource_dir_from_env(args->resource_dir),
                            args->app_args, false, SetupOptions{args->hosts}});
  if (!run) return exit_status(run.error());
  ipc::Dispatcher dispatcher(cmd::build_command_table(), (*run)->runtime().executor());
  ExitCode code = ExitCode::Ok;
  if (args->serve) serve_loop(**run, dispatcher, *args);
  else code = run_one_call(**run, dispatcher, *args, std::move(payload));
  (*run)->finish();
  return exit_status(code);
}

}  // namespace quilo::desktop
