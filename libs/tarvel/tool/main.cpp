// `tarvel SUBCOMMAND ARGS...`: a small front end over the PDF toolkit.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<const std::string_view>);
};

constexpr Command kCommands[] = {
    {"check", "open each FILE, load every object and report counts, warnings or the error",
     &tarvel::tool::run_check},
    {"inspect", "print the inspection report of FILE as JSON", &tarvel::tool::run_inspect},
    {"text", "print each page's text in reading order (--pages A-B)", &tarvel::tool::run_text},
};

void usage() {
  fmt::print(stderr, "usage: tarvel COMMAND ARGS...\n");
  for (const auto& c : kCommands) fmt::print(stderr, "  {:<10} {}\n", c.name, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::vector<std::string_view> args(argv + 2, argv + argc);
  const std::string_view name = argv[1];
  for (const auto& c : kCommands) {
    if (c.name != name) continue;
    // The toolkit reports failures as values; what can still escape is running out of
    // memory or a broken invariant, which should end with a sentence, not an abort.
    try {
      return c.run(args);
    } catch (const std::exception& e) {
      fmt::print(stderr, "tarvel {}: {}\n", name, e.what());
      return 1;
    }
  }
  fmt::print(stderr, "tarvel: unknown command {}\n", name);
  usage();
  return 2;
}
