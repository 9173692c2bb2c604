// `tarvel check FILE...`: opens each file, loads every object and prints one line per file.

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "commands.hpp"
#include "tarvel/document.hpp"

namespace tarvel::tool {
namespace {

[[nodiscard]] std::optional<SharedBytes> read_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  auto bytes = std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return SharedBytes(std::move(bytes));
}

}  // namespace

int run_check(std::span<const std::string_view> args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: tarvel check FILE...\n");
    return 2;
  }
  int status = 0;
  for (std::string_view path : args) {
    auto bytes = read_file(path);
    if (!bytes) {
      fmt::print("{}: the file could not be read\n", path);
      status = 1;
      continue;
    }
    auto doc = open_pdf_document(*bytes);
    if (!doc) {
      fmt::print("{}: {}\n", path, doc.error().text());
      status = 1;
      continue;
    }
    std::size_t loaded = 0;
    std::size_t failed = 0;
    std::string first_failure;
    for (std::uint32_t n : list_live_objects(*doc)) {
      if (auto obj = load_object(*doc, n)) {
        ++loaded;
      } else {
        if (failed++ == 0) first_failure = fmt::format(" (first: object {}: {})", n, obj.error().text());
      }
    }
    fmt::print("{}: {} objects, {} warnings, {} failed{}\n", path, loaded, doc->warnings.size(), failed,
               first_failure);
    for (const auto& w : doc->warnings) fmt::print("  warning: {}\n", w);
  }
  return status;
}

}  // namespace tarvel::tool
