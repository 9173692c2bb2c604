#include "quilo/core/profile.hpp"

#include <fmt/format.h>

#include <system_error>

#include "quilo/base/encoding.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"

namespace quilo::core {

namespace {

Profile profile_from_json(const Json& j) {
  if (!j.is_object()) throw Json::type_error::create(302, "a profile is a JSON object", &j);
  Profile p;
  if (auto it = j.find("subject"); it != j.end()) p.subject = it->get<std::string>();
  p.email = j.at("email").get<std::string>();
  p.name = j.at("name").get<std::string>();
  p.name_confirmed = j.at("name_confirmed").get<bool>();
  p.created_at = j.at("created_at").get<std::string>();
  p.last_sign_in_at = j.at("last_sign_in_at").get<std::string>();
  if (auto it = j.find("onboarded_at"); it != j.end() && !it->is_null())
    p.onboarded_at = it->get<std::string>();
  return p;
}

}  // namespace

std::filesystem::path profile_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kProfileFileName;
}

std::string profile_to_json(const Profile& p) {
  Json j = Json::object();
  if (!p.subject.empty()) j["subject"] = p.subject;
  j["email"] = p.email;
  j["name"] = p.name;
  j["name_confirmed"] = p.name_confirmed;
  j["created_at"] = p.created_at;
  j["last_sign_in_at"] = p.last_sign_in_at;
  j["onboarded_at"] = p.onboarded_at ? Json(*p.onboarded_at) : Json(nullptr);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<Profile>> load_profile(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<Profile>{};
    return std::unexpected(CoreError::from_io(text.error()));
  }
  try {
    return std::optional<Profile>{profile_from_json(Json::parse(*text))};
  } catch (const Json::exception& e) {
    return std::unexpected(CoreError::invalid(fmt::format("profile.json: {}", e.what())));
  }
}

Result<void> save_profile(const std::filesystem::path& path, const Profile& profile) {
  auto r = base::write_atomic(path, profile_to_json(profile));
  if (!r) return std::unexpected(CoreError::from_io(r.error()));
  return {};
}

Result<Profile> mark_onboarded(const std::filesystem::path& path) {
  auto loaded = load_profile(path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (!*loaded) return std::unexpected(CoreError::not_found("profile"));
  Profile p = std::move(**loaded);
  if (p.onboarded_at) return p;
  p.onboarded_at = base::now_rfc3339();
  if (auto r = save_profile(path, p); !r) return std::unexpected(std::move(r).error());
  return p;
}

Result<Profile> sign_in_profile(const std::filesystem::path& path, std::string_view subject,
                                std::string_view email, std::string_view name) {
  const std::string now = base::now_rfc3339();
  auto loaded = load_profile(path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  Profile p;
  if (*loaded && (*loaded)->subject == subject) {
    p = std::move(**loaded);
    p.email = std::string(email);
    std::string collapsed = text::collapse_white_space(name);
    if (!p.name_confirmed && !collapsed.empty()) p.name = std::move(collapsed);
    p.last_sign_in_at = now;
  } else {
    p.subject = std::string(subject);
    p.email = std::string(email);
    p.name = text::collapse_white_space(name);
    p.name_confirmed = false;
    p.created_at = now;
    p.last_sign_in_at = now;
    p.onboarded_at.reset();
  }
  if (auto r = save_profile(path, p); !r) return std::unexpected(std::move(r).error());
  return p;
}

std::string library_scope_folder(std::string_view email) {
  std::string input = fmt::format("quilo:scope:{}", email);
  auto digest = base::sha256(std::string_view(input));
  return base::base64_encode(digest, base::Base64Alphabet::UrlSafe).substr(0, 22);
}

std::filesystem::path profile_library_dir(const std::filesystem::path& app_data_dir, std::string_view email) {
  return app_data_dir / "users" / library_scope_folder(email);
}

Result<Db> LibrarySlot::open(std::string_view email) {
  auto locked = cache_.lock();
  const bool poisoned = !locked.has_value();
  base::MutexGuard<Cache> guard = poisoned ? std::move(locked.error().guard) : std::move(*locked);
  Cache& cache = *guard;
  // An opener that failed while holding the slot may have left it half-set.
  if (poisoned) cache = Cache{};
  if (cache.db && cache.scope == email) return *cache.db;
  auto db = Db::open(profile_library_dir(root_, email));
  if (!db) return std::unexpected(std::move(db).error());
  cache.scope = std::string(email);
  cache.db = *db;
  return std::move(*db);
}

std::optional<Db> LibrarySlot::cached() {
  auto guard = cache_.lock();
  if (!guard) return std::nullopt;
  return (*guard)->db;
}

Result<Db> open_profile_db(const std::filesystem::path& profile_file, LibrarySlot& slot) {
  auto profile = load_profile(profile_file);
  if (!profile) return std::unexpected(std::move(profile).error());
  if (!*profile) return std::unexpected(CoreError::not_found("signed-in profile"));
  return slot.open((*profile)->email);
}

}  // namespace quilo::core
