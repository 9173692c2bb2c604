#include "services/notifications.hpp"

#include "app/routes.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"

namespace quilo::desktop {

core::Result<Notification> send_notification(shell::AppHandle& app, const core::Db& db, std::string_view kind,
                                             std::string_view title, std::string_view body,
                                             std::string_view route) {
  std::string cleaned = clean_route(route).value_or("home");
  std::string_view trimmed_title = text::trim_white_space(title);
  if (trimmed_title.empty()) return std::unexpected(core::CoreError::invalid("a notification needs a title"));

  Notification note{base::new_uuid_v7(),
                    std::string(kind),
                    std::string(trimmed_title),
                    std::string(text::trim_white_space(body)),
                    std::move(cleaned),
                    base::now_rfc3339(),
                    std::nullopt};

  // Each insert is pruned before another caller's insert can run: both statements run
  // under one hold of the writer.
  auto stored = db.with_writer([&](core::sql::Connection& conn) -> core::Result<void> {
    QUILO_TRY_VOID(conn.execute(
        "INSERT INTO notifications (id, kind, title, body, route, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        note.id, note.kind, note.title, note.body, note.route, note.created_at));
    QUILO_TRY_VOID(
        conn.execute("DELETE FROM notifications WHERE id NOT IN "
                     "(SELECT id FROM notifications ORDER BY created_at DESC, id DESC LIMIT ?1)",
                     kNotificationsKept));
    return {};
  });
  if (!stored) return std::unexpected(std::move(stored).error());

  shell::ShellBackend& shell = app.backend();
  bool looking = false;
  if (shell.has_window(shell::kMainWindow)) {
    auto focused = shell.window_focused(shell::kMainWindow);
    looking = focused && *focused && shell.window_visible(shell::kMainWindow);
  }
  if (!looking) {
    shell::LinkedNotification linked{std::string(shell::kDeepLinkScheme) + "://" + note.route, note.title,
                                     note.body};
    if (!shell.notify_linked(linked)) {
      remember_route_for_focus(app, note.route);
      (void)shell.notify(note.title, note.body);
    }
  }
  app.emit(ipc::EventName("notification:new"), Json(note));
  return note;
}

}  // namespace quilo::desktop
