#pragma once
// The tool's subcommands. Each takes the arguments after its name and returns the exit code.

#include <span>
#include <string_view>

namespace tarvel::tool {

int run_check(std::span<const std::string_view> args);
int run_inspect(std::span<const std::string_view> args);
int run_text(std::span<const std::string_view> args);

}  // namespace tarvel::tool
