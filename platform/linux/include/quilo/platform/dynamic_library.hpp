#pragma once
// Shared libraries loaded while the program runs, for engines that are installed beside the
// program rather than linked into it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilo::platform {

class DynamicLibrary {
 public:
  // Loads `file` and binds all of its symbols at once. A path with a folder loads that file;
  // a bare name goes through the system's library search (the program's own run path
  // first). The failure is the system's own sentence.
  [[nodiscard]] static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& file);

  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Unloads the library (unless it was kept).
  ~DynamicLibrary();

  // The address of an exported symbol; null when the library has none of that name.
  void* symbol(const std::string& name) const;
  // Keeps the library loaded until the process ends, whatever happens to this handle.
  void keep_loaded() noexcept { kept_ = true; }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
  bool kept_ = false;
};

}  // namespace quilo::platform
