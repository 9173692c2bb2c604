#pragma once
// Every alert the application raises on its own: kept in the library's notifications table
// (the newest 200), shown by the desktop unless the user is looking at the main window,
// and announced to the interface with "notification:new".

#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct Notification {
  std::string id;  // UUID v7
  std::string kind;
  std::string title;  // trimmed, never empty
  std::string body;   // trimmed
  std::string route;  // cleaned, else "home"
  std::string created_at;
  std::optional<std::string> read_at;  // always null in a new record
};
QUILO_JSON_RECORD(Notification, id, kind, title, body, route, created_at, read_at)

inline constexpr int kNotificationsKept = 200;

// Stores, prunes, shows and announces one alert. Fails (and nothing is shown or
// announced) for a blank title, a poisoned writer lock or a failing statement; a refused
// route is stored as "home". When the desktop cannot show the alert with its link, a plain
// notification is shown and the route waits for the next focus of the main window.
[[nodiscard]] core::Result<Notification> send_notification(shell::AppHandle& app, const core::Db& db,
                                                           std::string_view kind, std::string_view title,
                                                           std::string_view body, std::string_view route);

}  // namespace quilo::desktop
