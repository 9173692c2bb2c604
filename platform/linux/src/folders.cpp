#include "quilo/platform/folders.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

namespace quilo::platform {

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

bool folder_listing_refused(const std::filesystem::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing) {
    ::closedir(listing);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

}  // namespace quilo::platform
