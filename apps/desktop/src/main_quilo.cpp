// The desktop application's process entry.
#include <string>
#include <vector>

#include "app/run.hpp"
#include "quilo/ingest/pdf/extract_tool.hpp"

int main(int argc, char** argv) {
  // The PDF reading check runs on its own, before any single-instance or window logic.
  if (argc >= 2 && std::string_view(argv[1]) == "extract") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return quilo::ingest::run_extract_command(rest, stdout, stderr);
  }
  return quilo::desktop::quilo_main(argc, argv);
}
