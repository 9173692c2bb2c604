// Linked notifications against a notification service of the test's own on a private session
// bus (ctest starts this under dbus-run-session): its capabilities decide whether a link can
// be offered, the body is escaped where the service reads markup, and a click on the
// notification reaches the event handler as a deep link.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.hpp"
#include "quilo/gtk/backend.hpp"
#include "quilo/shell/app.hpp"

const quilo::gtk::EmbeddedFileTable& test_bundle();

namespace quilo::gtk {
namespace {

constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// A notification service on its own thread and connection, so that the backend's waiting
// calls to it are answered. It clicks every notification that offers the "default" action.
class FakeNotifications {
 public:
  explicit FakeNotifications(std::vector<std::string> caps) : caps_(std::move(caps)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~FakeNotifications() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  struct Shown {
    std::string title, body;
    std::vector<std::string> actions;
  };
  std::vector<Shown> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }
  bool ok() const { return owned_; }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<FakeNotifications*>(data)->call(connection, method, args, invocation);
          },
          nullptr,
          nullptr,
          {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void call(GDBusConnection* connection, const char* method, GVariant* args,
            GDBusMethodInvocation* invocation) {
    std::string_view name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (name == "Notify") {
      const char *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(args, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                    &timeout);
      Shown note{title, body, {}};
      const char* a = nullptr;
      while (g_variant_iter_loop(actions, "&s", &a)) note.actions.emplace_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      guint32 id = ++last_id_;
      bool click = !note.actions.empty() && note.actions.front() == "default";
      {
        std::lock_guard lock(m_);
        shown_.push_back(std::move(note));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      if (click) {
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2u), nullptr);
      }
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::vector<std::string> caps_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> owned_{false};
  guint32 last_id_ = 0;
  std::vector<Shown> shown_;
};

using testing::pump_until;

TEST(LinkedNotification, AClickOpensTheLinkAsADeepLinkWhereTheServiceShowsActions) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs an X display and a private session bus: run under dbus-run-session and xvfb-run";
  GtkOptions options;
  options.files = &test_bundle();
  auto made = GtkBackend::create(options);
  ASSERT_TRUE(made) << made.error();
  GtkBackend& backend = **made;
  std::vector<std::pair<std::string, Json>> events;
  backend.set_event_handler(
      [&](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); });

  struct Case {
    std::vector<std::string> caps;
    bool linked;            // shown with the link, else refused so that the caller falls back
    std::string body_seen;  // what the service receives as the body
  };
  const std::vector<Case> cases = {
      {{"actions", "body", "body-markup"}, true, "Tom &amp; Jerry &lt;b&gt;"},
      {{"actions", "body"}, true, "Tom & Jerry <b>"},
      {{"body", "body-markup"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps.size() > 2 ? "markup" : c.caps.front());
    FakeNotifications service(c.caps);
    ASSERT_TRUE(service.ok());
    // The backend's connection hears of the service's new owner on its own loop.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    pump_until([&] { return std::chrono::steady_clock::now() > settle; }, std::chrono::seconds(5));
    events.clear();
    auto shown = backend.notify_linked({"quilolink://library/item/7", "Ready <now>", "Tom & Jerry <b>"});
    if (!c.linked) {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error(), "the notification service cannot open a link from a notification");
      EXPECT_TRUE(service.shown().empty());
      continue;
    }
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(pump_until([&] { return !events.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(events[0].first, shell::kDeepLinkEvent);
    EXPECT_EQ(events[0].second, Json::array({"quilolink://library/item/7"}));
    auto notes = service.shown();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "Ready <now>");  // a title is never markup
    EXPECT_EQ(notes[0].body, c.body_seen);
    ASSERT_FALSE(notes[0].actions.empty());
    EXPECT_EQ(notes[0].actions[0], "default");
  }
}

}  // namespace
}  // namespace quilo::gtk
