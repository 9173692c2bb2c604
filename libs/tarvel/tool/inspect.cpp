// `tarvel inspect FILE`: prints the inspection report of one file as JSON.

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "commands.hpp"
#include "tarvel/inspect/report.hpp"

namespace tarvel::tool {

int run_inspect(std::span<const std::string_view> args) {
  if (args.size() != 1) {
    fmt::print(stderr, "usage: tarvel inspect FILE\n");
    return 2;
  }
  std::ifstream in{std::string(args[0]), std::ios::binary};
  auto bytes = std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    fmt::print(stderr, "{}: the file could not be read\n", args[0]);
    return 1;
  }
  if (!in.is_open()) {
    fmt::print(stderr, "{}: the file could not be read\n", args[0]);
    return 1;
  }
  auto report = inspect_document(std::move(bytes));
  if (!report) {
    fmt::print(stderr, "{}: {}\n", args[0], report.error().text());
    return 1;
  }
  fmt::print("{}\n", inspection_report_json(*report));
  return 0;
}

}  // namespace tarvel::tool
