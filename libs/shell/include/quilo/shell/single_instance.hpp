#pragma once
// One process per data folder: the first start holds a lock on the folder and listens on
// a Unix socket; a later start sends it its arguments and working folder, then ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quilo/platform/dirs.hpp"
#include "quilo/platform/local_socket.hpp"

namespace quilo::shell {

struct SecondStart {
  std::vector<std::string> args;  // the program first
  std::string cwd;
};

// The socket of a data folder: in the user's runtime folder (else a private folder of this
// user's in the temporary folder), named after a hash of the data folder so that test
// folders never meet the user's instance.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir,
                                           const platform::UserDirs& dirs = platform::user_dirs());

class InstanceLock {
 public:
  enum class Outcome { Primary, Forwarded, Locked };
  struct Acquired {
    Outcome outcome;
    std::unique_ptr<InstanceLock> lock;  // Primary only
  };

  // Takes the lock, or hands `args` and `cwd` to the process that holds it (Forwarded),
  // or reports that the holder takes no hand-over (Locked: a tool such as quilo-invoke
  // holds the folder). `forward` false never hands over.
  [[nodiscard]] static std::expected<Acquired, std::string> acquire(
      const std::filesystem::path& data_dir, const SecondStart& self, bool forward = true,
      const platform::UserDirs& dirs = platform::user_dirs());
  ~InstanceLock();

  // Starts the listener thread; `on_second` runs on it for each later start.
  [[nodiscard]] std::expected<void, std::string> listen(std::function<void(SecondStart)> on_second);
  // Ends the listener and removes the socket; the folder stays locked. Later starts then
  // find the folder locked and hand nothing over.
  void stop_listening();

 private:
  explicit InstanceLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
  std::optional<platform::LocalListener> listener_;
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace quilo::shell
