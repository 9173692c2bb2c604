#include "app/run.hpp"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/logs.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/log/log.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::run";
}

int quilo_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  fs::path data_dir = base::default_data_dir();
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") data_dir = args[i + 1];

  // Ctrl-C and SIGTERM end the run through the normal exit path.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "quilo: cannot create the data folder %s: %s\n", data_dir.c_str(),
                 ec.message().c_str());
    return 101;
  }
  start_run_records(data_dir);
  QLOG_INFO("Quilo started with data folder {}", data_dir.string());

  int sig = 0;
  sigwait(&stop, &sig);
  QLOG_INFO("stopping on signal {}", sig);
  clear_running(data_dir);
  return 0;
}

}  // namespace quilo::desktop
