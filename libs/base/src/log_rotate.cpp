#include <fmt/format.h>
#include <cerrno>

#include "quilo/log/rotate.hpp"

namespace quilo::log {

void rotate_previous(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ignored;
  std::filesystem::rename(dir / fmt::format("{}.log", name), dir / fmt::format("{}.previous.log", name),
                          ignored);
}

std::expected<std::FILE*, std::error_code> open_fresh(const std::filesystem::path& dir,
                                                      std::string_view name) {
  auto path = dir / fmt::format("{}.log", name);
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return file;
}

std::expected<std::FILE*, std::error_code> rotate_and_open(const std::filesystem::path& dir,
                                                           std::string_view name) {
  rotate_previous(dir, name);
  return open_fresh(dir, name);
}

}  // namespace quilo::log
