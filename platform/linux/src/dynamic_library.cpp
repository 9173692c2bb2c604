#include "quilo/platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace quilo::platform {
namespace {
// dlerror's text is per thread but the loader's state is not: loads and lookups are made one
// at a time so that each reads its own error.
std::mutex g_loader_mutex;
}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& file) {
  std::lock_guard lock(g_loader_mutex);
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : file.string() + ": cannot be loaded");
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), kept_(other.kept_) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr && !kept_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = other.kept_;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr && !kept_) {
    std::lock_guard lock(g_loader_mutex);
    dlclose(handle_);
  }
}

void* DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  std::lock_guard lock(g_loader_mutex);
  return dlsym(handle_, name.c_str());
}

}  // namespace quilo::platform
