#pragma once
// The signed-in profile and the library each profile has in the application data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// The local profile of the signed-in user, stored as compact JSON in "profile.json".
struct Profile {
  std::string subject;  // "quilo:" + e-mail; left out of the JSON when empty
  std::string email;
  std::string name;
  bool name_confirmed = false;
  std::string created_at;
  std::string last_sign_in_at;
  std::optional<std::string> onboarded_at;  // null while onboarding is not done
  friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::string_view kProfileFileName = "profile.json";

// `app_data_dir`/profile.json
std::filesystem::path profile_path(const std::filesystem::path& app_data_dir);

std::string profile_to_json(const Profile& profile);
// None when the file does not exist; Io when it cannot be read; Invalid
// "profile.json: {parser message}" when it is not a profile.
[[nodiscard]] Result<std::optional<Profile>> load_profile(const std::filesystem::path& path);
// Writes a temporary file beside the profile, then renames it over the profile.
[[nodiscard]] Result<void> save_profile(const std::filesystem::path& path, const Profile& profile);
// Sets onboarded_at once (NotFound "profile" without a profile).
[[nodiscard]] Result<Profile> mark_onboarded(const std::filesystem::path& path);
// Records a sign-in: keeps the stored profile of the same subject (e-mail updated, name
// updated while not confirmed and the new one is not blank, last_sign_in_at now), or
// replaces it with a new one.
[[nodiscard]] Result<Profile> sign_in_profile(const std::filesystem::path& path, std::string_view subject,
                                              std::string_view email, std::string_view name);

// The name of a profile's library folder: the first 22 characters of the unpadded
// URL-safe Base64 form of SHA-256("quilo:scope:" + e-mail).
std::string library_scope_folder(std::string_view email);
// `app_data_dir`/users/<scope folder>
std::filesystem::path profile_library_dir(const std::filesystem::path& app_data_dir, std::string_view email);

// The shared slot through which the signed-in profile's library is opened: one handle per
// profile while the application runs, replaced when another profile's library is opened.
class LibrarySlot {
 public:
  explicit LibrarySlot(std::filesystem::path app_data_dir) : root_(std::move(app_data_dir)) {}
  const std::filesystem::path& root() const noexcept { return root_; }
  // The cached handle when `email` is the cached scope, else opens (and migrates) the
  // profile's library and caches it.
  [[nodiscard]] Result<Db> open(std::string_view email);
  // The cached handle, if any.
  [[nodiscard]] std::optional<Db> cached();

 private:
  struct Cache {
    std::string scope;
    std::optional<Db> db;
  };
  std::filesystem::path root_;
  base::Mutex<Cache> cache_;
};

// The library of the signed-in profile: NotFound "signed-in profile" without one, the
// profile's read failure, or the open's failure.
[[nodiscard]] Result<Db> open_profile_db(const std::filesystem::path& profile_file, LibrarySlot& slot);

}  // namespace quilo::core
