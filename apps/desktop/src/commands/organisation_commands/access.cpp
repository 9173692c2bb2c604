// Folders granted to the AI and the check of which folders the system refuses to list.

#include <fmt/format.h>

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/grants.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/folders.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

constexpr std::string_view kPickTitle = "Choose a folder the AI can use";

// The folder the user chose in the platform's picker; none when cancelled.
[[nodiscard]] ipc::CmdResult<std::optional<std::filesystem::path>> chosen_folder(
    const shell::DialogAnswer& answer) {
  using Chosen = std::optional<std::filesystem::path>;
  if (!answer || answer->is_null()) return Chosen{};
  const Json* entry = &*answer;
  if (entry->is_array() && entry->size() == 1) entry = &(*entry)[0];
  if (!entry->is_string() || entry->get_ref<const std::string&>().empty())
    return std::unexpected(ipc::CommandError::internal("the folder picker gave no folder path"));
  return Chosen{std::filesystem::path(entry->get<std::string>())};
}

// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string shown(const std::filesystem::path& p) { return text::to_valid_utf8(p.native()); }

[[nodiscard]] core::Result<core::GrantedFolder> grant(const core::Db& db, const std::filesystem::path& chosen,
                                                      const std::filesystem::path& home) {
  auto canonical = platform::canonical_path(chosen);
  if (!canonical)
    return std::unexpected(core::CoreError::not_found(fmt::format("the folder {}", shown(chosen))));
  std::error_code ec;
  if (!std::filesystem::is_directory(*canonical, ec) || ec)
    return std::unexpected(core::CoreError::invalid(fmt::format("{} isn't a folder", shown(*canonical))));
  auto home_canonical = platform::canonical_path(home);
  if (!core::path_is_inside(*canonical, home_canonical ? *home_canonical : home))
    return std::unexpected(core::CoreError::invalid(fmt::format(
        "Only folders in your home folder can be shared with the AI, not {}", shown(*canonical))));
  const std::string& path_text = canonical->native();
  if (!text::is_valid_utf8(path_text))
    return std::unexpected(core::CoreError::invalid(fmt::format("not a UTF-8 path: {}", shown(*canonical))));
  std::string name = canonical->has_filename() ? shown(canonical->filename()) : path_text;
  auto id = QUILO_TRY(core::grant_folder(db, path_text, name, base::now_rfc3339()));
  auto grants = QUILO_TRY(core::list_granted_folders(db));
  auto found = core::find_granted_folder(grants, id);
  if (!found) return std::unexpected(core::CoreError::not_found(fmt::format("grant {}", id)));
  return std::move(*found);
}

}  // namespace

Answer<std::vector<core::GrantedFolder>> grants_list(App app, State state) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [](core::Db& db) { return core::list_granted_folders(db); });
}

Answer<std::optional<core::GrantedFolder>> grant_pick(App app, State state, Services services) {
  using Grant = std::optional<core::GrantedFolder>;
  // The picker waits for the user on a pool thread of its own; nothing is held meanwhile.
  auto ask = [app] {
    return app->backend().dialog(
        shell::DialogRequest{shell::DialogRequest::Kind::Folder, std::string(kPickTitle), {}});
  };
  auto picking = app->runtime().spawn_blocking(std::move(ask));
  auto answer = co_await std::move(picking);
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  auto chosen = chosen_folder(*answer);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  if (!*chosen) co_return Grant{};

  std::expected<std::filesystem::path, std::string> home =
      services->home_folder ? services->home_folder() : platform::user_dirs().home;
  if (!home)
    co_return std::unexpected(
        ipc::CommandError::invalid(fmt::format("invalid input: no home folder: {}", home.error())));

  auto work = [chosen = std::move(**chosen), home = std::move(*home)](core::Db& db) -> core::Result<Grant> {
    return Grant{QUILO_TRY(grant(db, chosen, home))};
  };
  auto task = library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
  co_return co_await std::move(task);
}

Answer<void> grant_remove(App app, State state, std::string id) {
  return library::with_library_blocking(app->runtime(), std::move(state), [id = std::move(id)](core::Db& db) {
    return core::remove_granted_folder(db, id);
  });
}

Answer<std::vector<std::string>> folder_access_denied(App app, Ids paths) {
  auto check = [paths = std::move(paths)] {
    std::vector<std::string> refused;
    for (const auto& p : paths)
      if (platform::folder_listing_refused(std::filesystem::path(p))) refused.push_back(p);
    return refused;
  };
  auto checking = app->runtime().spawn_blocking(std::move(check));
  auto answer = co_await std::move(checking);
  // A check that did not complete refuses nothing.
  if (!answer) co_return std::vector<std::string>{};
  co_return std::move(*answer);
}

}  // namespace quilo::desktop::cmd::organisation_commands
