#include "app/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/logs.hpp"
#include "app/routes.hpp"
#include "app/setup.hpp"
#include "commands/commands.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/db_command.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/log/log.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/headless.hpp"
#include "quilo/shell/single_instance.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::run";

// JSON lines on standard output, one writer at a time.
class LineWriter {
 public:
  void write(const Json& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = ipc::dump_json(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::optional<fs::path> resource_dir_from_env(const std::optional<fs::path>& given) {
  if (given) return given;
  if (const char* env = std::getenv("QUILO_RESOURCE_DIR"); env && *env) return fs::path(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path share = exe.parent_path().parent_path() / "share" / "quilo";
  if (fs::is_directory(share, ec)) return share;
  return std::nullopt;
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

void wait_answer(Pending& p) {
  std::unique_lock lock(p.m);
  p.cv.wait(lock, [&] { return p.line.has_value(); });
}

constexpr const char* kInvokeUsage =
    "usage: quilo-invoke [--data-dir D] [--resource-dir R] [--hosts none|all] [--channel KEY]...\n"
    "                    [--body FILE] [--header K:V]... [--out FILE] [--linger MS] [--argv ARG]...\n"
    "                    COMMAND ['{\"key\":...}']\n"
    "       quilo-invoke [options] --serve   (one {\"id\",\"cmd\",\"args\",\"bodyB64\",\"headers\"} per line)\n";
}  // namespace

int invoke_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> data_dir_opt, resource_dir, out_file, body_file;
  std::vector<std::string> channels, headers, app_args{argv[0]};
  bool hosts = false, serve = false;
  long linger_ms = 0;
  std::string command, json_args = "{}";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    std::optional<std::string> v;
    if (a == "--serve") serve = true;
    else if (a == "--data-dir" && (v = value())) data_dir_opt = *v;
    else if (a == "--resource-dir" && (v = value())) resource_dir = *v;
    else if (a == "--hosts" && (v = value())) hosts = *v != "none";
    else if (a == "--channel" && (v = value())) channels.push_back(*v);
    else if (a == "--body" && (v = value())) body_file = *v;
    else if (a == "--header" && (v = value())) headers.push_back(*v);
    else if (a == "--out" && (v = value())) out_file = *v;
    else if (a == "--linger" && (v = value())) linger_ms = std::strtol(v->c_str(), nullptr, 10);
    else if (a == "--argv" && (v = value())) app_args.push_back(*v);
    else if (a == "--help" || a == "-h") {
      std::fputs(kInvokeUsage, stdout);
      return 0;
    } else if (a.starts_with("--")) {
      std::fputs(kInvokeUsage, stderr);
      return 2;
    } else if (command.empty()) command = a;
    else json_args = a;
  }
  if (!serve && command.empty()) {
    std::fputs(kInvokeUsage, stderr);
    return 2;
  }
  fs::path data_dir = data_dir_opt ? *data_dir_opt : base::default_data_dir();

  // The one call's payload is read before the run starts, so that unusable arguments end
  // the tool before setup marks the run as running.
  ipc::Payload payload;
  if (!serve && body_file) {
    auto bytes = base::read_file(*body_file);
    if (!bytes) {
      std::fprintf(stderr, "quilo-invoke: cannot read %s\n", body_file->c_str());
      return 2;
    }
    ipc::RawBody raw{ipc::Bytes(bytes->begin(), bytes->end()), {}};
    for (const auto& h : headers) {
      auto colon = h.find(':');
      raw.headers.emplace_back(h.substr(0, colon), colon == std::string::npos ? "" : h.substr(colon + 1));
    }
    payload = std::move(raw);
  } else if (!serve) {
    auto read = ipc::parse_json(json_args);
    if (!read) {
      std::fprintf(stderr, "quilo-invoke: the arguments are not JSON: %s\n", read.error().c_str());
      return 2;
    }
    Json parsed = std::move(*read);
    std::uint64_t next_channel = 1;
    for (const auto& key : channels) {
      if (!parsed.is_object()) parsed = Json::object();
      parsed[key] = fmt::format("{}{}", ipc::kChannelPrefix, next_channel++);
    }
    payload = std::move(parsed);
  }

  auto lock = shell::InstanceLock::acquire(data_dir, {app_args, fs::current_path().string()}, false);
  if (!lock) {
    std::fprintf(stderr, "quilo-invoke: %s\n", lock.error().c_str());
    return 101;
  }
  if (lock->outcome != shell::InstanceLock::Outcome::Primary) {
    std::fprintf(stderr, "quilo-invoke: the data folder %s is in use by another Quilo process\n",
                 data_dir.c_str());
    return 3;
  }

  auto built = rt::Runtime::build();
  if (!built) {
    std::fprintf(stderr, "quilo-invoke: start the async runtime: %s\n", built.error().c_str());
    return 101;
  }
  LineWriter writer;
  shell::HeadlessBackend backend([&](const Json& line) { writer.write(line); });
  // Declared after the backend so that it stops first: no task outlives what it emits to.
  std::unique_ptr<rt::Runtime> runtime = std::move(*built);
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{data_dir, resource_dir_from_env(resource_dir), QUILO_VERSION, app_args},
      runtime.get());
  if (auto setup = setup_app(*app, SetupOptions{hosts}); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 101;
  }
  ipc::Dispatcher dispatcher(cmd::build_command_table(), runtime->executor());

  auto make_request = [&](std::string name, ipc::Payload payload) {
    return ipc::InvokeRequest{std::move(name), std::move(payload), app->call_context(), nullptr};
  };

  int code = 0;
  if (!serve) {
    auto pending = std::make_shared<Pending>();
    auto req = make_request(command, std::move(payload));
    req.responder = std::make_unique<LineResponder>(pending);
    if (!dispatcher.invoke(std::move(req))) {
      writer.write(Json{{"err", ipc::Dispatcher::not_found_text(command)}});
      code = 2;
    } else {
      wait_answer(*pending);
      if (pending->bytes && out_file) {
        std::ofstream(*out_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(pending->bytes->data()),
                   static_cast<std::streamsize>(pending->bytes->size()));
      }
      if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
      writer.write(*pending->line);
      code = pending->line->contains("ok") ? 0 : 1;
    }
  } else {
    // Answers are printed as they come, each with the id of its request. A line that is
    // not a request is answered with an error, and reading goes on.
    auto outstanding = std::make_shared<Outstanding>();
    auto fail = [&](const Json& id, std::string text) {
      writer.write(Json{{"id", id}, {"err", std::move(text)}});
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
      ipc::Payload payload;
      if (auto body = msg.find("bodyB64"); body != msg.end() && body->is_string()) {
        auto bytes = base::base64_decode(body->get<std::string>());
        if (!bytes) {
          fail(id, "the request's bodyB64 is not base64");
          continue;
        }
        ipc::RawBody raw{std::move(*bytes), {}};
        if (auto h = msg.find("headers"); h != msg.end() && h->is_object())
          for (auto& [k, v] : h->items())
            raw.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
        payload = std::move(raw);
      } else {
        payload = msg.contains("args") ? std::move(msg["args"]) : Json::object();
      }
      outstanding->add();
      auto req = make_request(name, std::move(payload));
      req.responder = std::make_unique<ServeResponder>(writer, id, outstanding);
      if (!dispatcher.invoke(std::move(req))) {
        outstanding->done();
        fail(id, ipc::Dispatcher::not_found_text(name));
      }
    }
    outstanding->wait_all();
    if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  }
  on_run_event(*app, RunEvent::Exit);
  return code;
}

int quilo_main(int argc, char** argv) {
  std::vector<std::string> raw(argv, argv + argc);
  if (raw.size() >= 2 && raw[1] == "db") {
    // Database maintenance runs before any single-instance or window logic.
    std::vector<std::string> rest(raw.begin() + 2, raw.end());
    return core::run_db_command(rest, stdout, stderr);
  }
  std::vector<std::string> args{raw[0]};
  std::optional<fs::path> data_dir_opt;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == "--data-dir" && i + 1 < raw.size()) data_dir_opt = raw[++i];
    else args.push_back(raw[i]);
  }
  fs::path data_dir = data_dir_opt ? *data_dir_opt : base::default_data_dir();

  // Ctrl-C and SIGTERM end the run through the normal exit path; every thread started
  // from here on inherits the blocked set, so only the waiter below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto lock = shell::InstanceLock::acquire(data_dir, {args, fs::current_path().string()});
  if (!lock) {
    std::fprintf(stderr, "quilo: %s\n", lock.error().c_str());
    return 101;
  }
  if (lock->outcome == shell::InstanceLock::Outcome::Forwarded) return 0;
  if (lock->outcome == shell::InstanceLock::Outcome::Locked) {
    std::fprintf(stderr, "quilo: the data folder %s is in use by another Quilo process\n", data_dir.c_str());
    return 3;
  }

  auto built = rt::Runtime::build();
  if (!built) {
    std::fprintf(stderr, "quilo: start the async runtime: %s\n", built.error().c_str());
    return 101;
  }
  LineWriter writer;
  shell::HeadlessBackend backend([&](const Json& line) { writer.write(line); });
  // Declared after the backend so that it stops first: no task outlives what it emits to.
  std::unique_ptr<rt::Runtime> runtime = std::move(*built);
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{data_dir, resource_dir_from_env(std::nullopt), QUILO_VERSION, args},
      runtime.get());
  if (auto setup = setup_app(*app, SetupOptions{true}); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return 101;
  }
  std::weak_ptr<shell::AppHandle> weak = app;
  if (auto listening = lock->lock->listen([weak](shell::SecondStart start) {
        if (auto a = weak.lock()) on_second_instance(*a, start.args);
      });
      !listening) {
    QLOG_WARN("a later start cannot reach this process: {}", listening.error());
  }

  std::thread signals([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    QLOG_INFO("stopping on signal {}", sig);
    backend.request_exit(0);
  });
  int code = backend.run();
  on_run_event(*app, RunEvent::Exit);
  if (signals.joinable()) {
    // Wake the waiter if the run ended another way.
    ::kill(::getpid(), SIGTERM);
    signals.join();
  }
  lock->lock.reset();
  return code;
}

}  // namespace quilo::desktop
