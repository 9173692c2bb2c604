#pragma once
// The `quilo db` subcommand: maintenance of a library database file.

#include <cstdio>
#include <span>
#include <string>

namespace quilo::core {

// `args` are the words after "db": "migrate PATH" creates or upgrades the library database
// file at PATH and prints how many migrations it applied and the schema version. Answers
// the exit code: 0 done, 1 refused or failed (a sentence on `err`), 2 wrong usage.
int run_db_command(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace quilo::core
