#include "quilo/shell/single_instance.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::shell {
namespace fs = std::filesystem;

namespace {
constexpr auto kReplyWait = std::chrono::milliseconds(5000);

// Sends the arguments to the holder of the lock; true once it acknowledged them.
bool forward_to(const fs::path& socket_path, const SecondStart& self) {
  if (!platform::check_private_folder(socket_path.parent_path())) return false;
  Json msg = Json::object();
  msg["args"] = self.args;
  msg["cwd"] = self.cwd;
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The holder may still be starting: try for a short while.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto stream = platform::connect_local(socket_path))
      return stream->send_all(text) && stream->read_line(kReplyWait).starts_with("ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
}  // namespace

fs::path instance_socket_path(const fs::path& data_dir, const platform::UserDirs& dirs) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(data_dir, ec);
  if (ec) absolute = data_dir;
  std::string hash = base::to_hex(base::sha256(absolute.string())).substr(0, 16);
  fs::path dir;
  if (dirs.runtime_dir) {
    dir = *dirs.runtime_dir;
    fs::create_directories(dir, ec);
  } else {
    // A folder of this user's own in the shared temporary folder.
    dir = dirs.temp / fmt::format("quilo-{}", platform::user_id());
    platform::make_private_folder(dir);
  }
  return dir / fmt::format("quilo-{}.sock", hash);
}

std::expected<InstanceLock::Acquired, std::string> InstanceLock::acquire(const fs::path& data_dir,
                                                                         const SecondStart& self,
                                                                         bool forward,
                                                                         const platform::UserDirs& dirs) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create the data folder {}: {}", data_dir.string(), ec.message()));
  auto locked = platform::FileLock::try_lock(data_dir / ".lock");
  if (!locked) return std::unexpected(locked.error());
  fs::path socket_path = instance_socket_path(data_dir, dirs);
  if (!*locked) {
    if (forward && forward_to(socket_path, self)) return Acquired{Outcome::Forwarded, nullptr};
    return Acquired{Outcome::Locked, nullptr};
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock(std::move(**locked)));
  lock->socket_path_ = socket_path;
  return Acquired{Outcome::Primary, std::move(lock)};
}

std::expected<void, std::string> InstanceLock::listen(std::function<void(SecondStart)> on_second) {
  if (auto private_folder = platform::check_private_folder(socket_path_.parent_path()); !private_folder)
    return std::unexpected(private_folder.error());
  // Holding the lock makes any socket left at this path stale.
  auto bound = platform::LocalListener::bind(socket_path_);
  if (!bound) return std::unexpected(bound.error());
  listener_.emplace(std::move(*bound));
  thread_ = std::thread([this, on_second = std::move(on_second)] {
    base::set_current_thread_name("quilo-instance");
    // Only a start by the same user is heard: it alone may hand over its arguments.
    while (auto client = listener_->accept_same_user()) {
      std::string line = client->read_line(kReplyWait);
      SecondStart start;
      bool ok = false;
      try {
        Json msg = Json::parse(line);
        start.args = msg.at("args").get<std::vector<std::string>>();
        start.cwd = msg.value("cwd", std::string());
        ok = true;
      } catch (...) {}
      client->send_all(ok ? "ok\n" : "invalid\n");
      client.reset();
      if (ok) on_second(std::move(start));
    }
  });
  return {};
}

void InstanceLock::stop_listening() {
  if (thread_.joinable()) {
    listener_->stop();
    thread_.join();
  }
  listener_.reset();
}

InstanceLock::~InstanceLock() { stop_listening(); }

}  // namespace quilo::shell
