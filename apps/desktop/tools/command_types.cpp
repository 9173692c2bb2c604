// quilo-command-types FILE: writes the interface's typed command bindings (TypeScript)
// from the command declarations. The build runs it; a failure stops the build.
#include <cstdio>
#include <fstream>

#include "commands/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quilo-command-types FILE\n");
    return 2;
  }
  auto text = quilo::desktop::cmd::command_bindings();
  if (!text) {
    std::fprintf(stderr, "quilo-command-types: %s\n", text.error().c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "quilo-command-types: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
