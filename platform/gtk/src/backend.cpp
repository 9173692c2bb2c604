#include "quilo/gtk/backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bridge_script.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/gtk/security.hpp"
#include "quilo/log/log.hpp"
#include "quilo/shell/app.hpp"

// The window icon, drawn and embedded at build time.
const quilo::gtk::EmbeddedFileTable& quilo_app_icon();

namespace quilo::gtk {
namespace {
constexpr std::string_view kLogTarget = "quilo_platform_gtk";
constexpr const char* kHandlerName = "quilo";
// A page's message larger than this is dropped unread: nothing the interface sends comes close.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// The thread that started the toolkit: the only one that may touch a widget or a web view.
std::atomic<std::thread::id> g_toolkit_thread;

// Runs `f` on the toolkit's thread: at once when called there, else at the main loop's next
// turn. Never through g_main_context_invoke from another thread: that runs the function on
// the calling thread whenever no one holds the main context at that moment (between two turns
// of the loop, before it starts, after it ends), and the web engine aborts the process when it
// is used off its thread.
void on_main(std::function<void()> f) {
  if (std::this_thread::get_id() == g_toolkit_thread.load()) {
    f();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Every window of the process shows Quilo's icon unless it has its own: the main window, the
// page windows, the dialogs.
void set_default_icon() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto png = find_file(quilo_app_icon(), "/quilo.png");
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool read = gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr);
    read = gdk_pixbuf_loader_close(loader, nullptr) && read;
    if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      gtk_window_set_default_icon(icon);
    else QLOG_WARN("the window icon does not decode; windows show the desktop's default");
    g_object_unref(loader);
  });
}

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

// A JSON value as a script expression: JSON text is a valid expression, with the two line
// separators that older engines refuse inside strings escaped.
std::string script_value(const Json& value) {
  std::string text = ipc::dump_json(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xe2\x80\xa8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::pair<std::string, bool> wire_value(const ipc::Response& message) {
  if (const auto* json = std::get_if<Json>(&message)) return {script_value(*json), false};
  return {script_value(Json(base::base64_encode(std::get<ipc::Bytes>(message)))), true};
}

bool is_own_page(std::string_view uri) {
  return uri == kAppOrigin ||
         (uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
          (uri[kAppOrigin.size()] == '/' || uri[kAppOrigin.size()] == '?' || uri[kAppOrigin.size()] == '#'));
}

// Runs `f` on the main loop and waits for its result; fails when the loop does not take
// it within the time (it has ended, or is held up).
template <class T>
[[nodiscard]] std::expected<T, std::string> on_main_wait(std::thread::id main_thread, std::function<T()> f) {
  if (std::this_thread::get_id() == main_thread) return f();
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto wait = std::make_shared<Wait>();
  on_main([wait, f = std::move(f)] {
    T value = f();
    std::lock_guard lock(wait->m);
    wait->value = std::move(value);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->m);
  if (!wait->cv.wait_for(lock, std::chrono::seconds(30), [&] { return wait->value.has_value(); }))
    return std::unexpected(std::string("the window system does not answer: its event loop has ended"));
  return std::move(*wait->value);
}

std::string new_token() { return fmt::format("{:016x}{:016x}", random_nonce(), random_nonce()); }

}  // namespace

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  std::uint64_t generation = 0;  // which page: answers to an earlier page are dropped
  bool page = false;             // a page window, not one of the interface's
  GtkWidget* overlay = nullptr;  // holds the page and the child web views laid over it
  bool fullscreen = false;
  std::function<bool(std::string_view)> allow_navigation;
  std::function<void()> on_destroyed;
};

struct Child {
  ChildViewSpec spec;
  WebKitWebView* view = nullptr;
};

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

struct GtkBackend::Impl {
  GtkOptions options;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only

  // What other threads may ask: which windows exist and which are visible.
  mutable std::mutex mirror_mutex;
  std::map<std::string, bool, std::less<>> visible;

  std::mutex handler_mutex;
  std::function<void(PageCall)> invoke_handler;
  std::function<void(std::string_view, const Json&)> event_handler;
  std::function<CloseAction(std::string_view)> close_handler;

  std::mutex exit_mutex;
  std::optional<int> exit_code;
  bool running = false;
  // Set once run() has returned: work posted to the loop from then on may never be done.
  std::atomic<bool> loop_ended{false};

  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::shared_ptr<shell::TraySpec> tray;
  bool probed = false;
  bool signals_installed = false;
  std::thread::id main_thread = std::this_thread::get_id();

  ~Impl() {
    tearing_down = true;
    for (auto& [label, c] : children)
      if (c->view) gtk_widget_destroy(GTK_WIDGET(c->view));
    children.clear();
    for (auto& [label, w] : windows)
      if (w->window) gtk_widget_destroy(w->window);
    windows.clear();
    if (pages) g_object_unref(pages);
    if (tray_menu) g_object_unref(tray_menu);
    if (indicator) g_object_unref(indicator);
    if (context) g_object_unref(context);
  }

  void set_visible(std::string_view label, bool shown) {
    std::lock_guard lock(mirror_mutex);
    if (auto it = visible.find(label); it != visible.end()) it->second = shown;
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void evaluate(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Answers call `id` of the page in window `label`, unless that page has gone since.
  void answer(const std::string& label, std::uint64_t generation, std::uint64_t id, bool ok,
              const ipc::Response& value) {
    auto [text, bytes] = wire_value(value);
    on_main([this, label, generation, id, ok, text = std::move(text), bytes] {
      Window* w = find(label);
      if (!w || w->generation != generation) return;
      evaluate(*w, fmt::format("window.__QUILO_INTERNALS__&&window.__QUILO_INTERNALS__.answer({},{},{},{})",
                               id, ok ? "true" : "false", text, bytes ? "true" : "false"));
    });
  }

  void emit_to(Window& w, std::string_view event, const std::string& payload) {
    evaluate(w, fmt::format("window.__QUILO_INTERNALS__&&window.__QUILO_INTERNALS__.event({},{})",
                            script_value(Json(std::string(event))), payload));
  }

  WebKitWebContext* pages = nullptr;  // the page windows' context, made when first needed
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children;          // main thread only
  std::set<std::string, std::less<>> child_labels;                              // under mirror_mutex
  std::map<std::string, std::function<void(SchemeCall)>, std::less<>> schemes;  // main thread only
  std::function<bool(std::string_view, WindowSignal)> signal_handler;           // under handler_mutex
  bool tearing_down = false;

  void on_message(Window& w, JSCValue* value);
  void make_view(Window& w, WebKitWebContext* in, const std::vector<std::string>& own_pages,
                 const std::string& init_script);
  void on_close_request(Window& w);
  bool signal(std::string_view label, WindowSignal what) {
    std::function<bool(std::string_view, WindowSignal)> handler;
    {
      std::lock_guard lock(handler_mutex);
      handler = signal_handler;
    }
    bool kept = handler && handler(label, what);
    // Close requests reach the application's window-event handler through the close
    // handler, which decides what closing does; focus changes go to it from here.
    if (owner && !tearing_down && what != WindowSignal::CloseRequested)
      owner->window_event(label, what == WindowSignal::FocusGained ? shell::WindowEvent::FocusGained
                                                                   : shell::WindowEvent::FocusLost);
    return kept;
  }
  shell::ShellBackend* owner = nullptr;  // set once made; its window_event() hears focus changes
  // Expires with the backend: a notification clicked after that has no one to tell.
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // A notification's click: the link goes out as the deep-link event.
  void open_linked(const std::string& launch) {
    std::function<void(std::string_view, const Json&)> handler;
    {
      std::lock_guard lock(handler_mutex);
      handler = event_handler;
    }
    if (handler) handler(shell::kDeepLinkEvent, Json::array({launch}));
  }
  void register_schemes(WebKitWebContext* in);
  void register_scheme_on(WebKitWebContext* in, const std::string& scheme);
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows)
      if (w->view == view) return label;
    for (const auto& [label, c] : children)
      if (c->view == view) return label;
    return {};
  }
  void on_destroyed(Window& w);
  WebKitWebContext* page_context();
  [[nodiscard]] std::expected<void, std::string> create_page_window(PageWindowSpec spec);
  void plugin_call(Window& w, std::uint64_t id, const std::string& key, const Json& args);
  void create_window(const WindowOptions& o);
  void probe(Window& w);
};

namespace {

struct BridgeResponder : ipc::Responder {
  GtkBackend::Impl* impl;
  std::string label;
  std::uint64_t generation;
  std::uint64_t id;
  BridgeResponder(GtkBackend::Impl* impl, std::string label, std::uint64_t generation, std::uint64_t id)
      : impl(impl), label(std::move(label)), generation(generation), id(id) {}
  void resolve(ipc::Response value) override { impl->answer(label, generation, id, true, value); }
  void reject(ipc::Rejection value) override { impl->answer(label, generation, id, false, value); }
};

// Answers a custom-scheme request: the status (with its reason, or none for the standard one),
// the headers (Content-Type also as the response's type) and a copy of the body.
void finish_scheme_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                           const std::vector<std::pair<std::string, std::string>>& header_list,
                           const void* body, std::size_t size) {
  GBytes* bytes = g_bytes_new(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : header_list) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto& security = interface_security();
  AppAnswer a = serve_app_request(
      *impl->options.files,
      AppRequest{uri ? uri : "", kAppOrigin, kAppOrigin, &security.policy, security.locked_directives});
  finish_scheme_request(request, static_cast<guint>(a.status), a.status == 200 ? "OK" : "Error", a.headers,
                        a.body.data(), a.body.size());
}

}  // namespace

void GtkBackend::Impl::on_message(Window& w, JSCValue* value) {
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (text.size() > kMaxMessageBytes) {
    QLOG_WARN("a page of window `{}` sent a message of {} bytes; dropped", w.label, text.size());
    return;
  }
  auto parsed = ipc::parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  Json& msg = *parsed;
  // Only the bridge of this window's current page knows the token.
  auto token = msg.find("token");
  if (token == msg.end() || !token->is_string() || token->get<std::string>() != w.token) {
    QLOG_WARN("a message to window `{}` without its page's token was dropped", w.label);
    return;
  }
  auto id_it = msg.find("id");
  auto cmd_it = msg.find("cmd");
  if (id_it == msg.end() || !id_it->is_number_unsigned() || cmd_it == msg.end() || !cmd_it->is_string())
    return;
  std::uint64_t id = id_it->get<std::uint64_t>();
  std::string cmd = cmd_it->get<std::string>();

  const char* uri = webkit_web_view_get_uri(w.view);
  Caller caller{w.label, w.label, std::nullopt};
  if (!uri || !is_own_page(uri)) caller.remote_url = uri ? uri : "";
  if (auto allowed = check_call(command_access_table(), cmd, caller); !allowed) {
    answer(w.label, w.generation, id, false, Json(allowed.error()));
    return;
  }
  if (is_plugin_key(cmd)) {
    plugin_call(w, id, cmd, msg.contains("args") ? msg["args"] : Json::object());
    return;
  }
  auto payload = ipc::message_payload(msg);
  if (!payload) {
    answer(w.label, w.generation, id, false, Json("the request's body is not base64"));
    return;
  }
  std::function<void(PageCall)> handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = invoke_handler;
  }
  auto responder = std::make_unique<BridgeResponder>(this, w.label, w.generation, id);
  if (!handler) {
    responder->reject(Json("the application is still starting"));
    return;
  }
  handler(PageCall{w.label, std::move(cmd), std::move(*payload), std::move(responder)});
}

void GtkBackend::Impl::plugin_call(Window& w, std::uint64_t id, const std::string& key, const Json& args) {
  auto ok = [&](Json value) { answer(w.label, w.generation, id, true, value); };
  auto fail = [&](std::string text) { answer(w.label, w.generation, id, false, Json(std::move(text))); };
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") return ok(nullptr);
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event) return fail("the event has no name");
    const char* uri = webkit_web_view_get_uri(w.view);
    if ((!uri || !is_own_page(uri)) && !remote_page_may_emit(*event))
      return fail(fmt::format("a web page may not emit the event `{}`", *event));
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    if (key == "plugin:event|emit_to") {
      auto target = text_arg("target");
      Window* to = target ? find(*target) : nullptr;
      if (to) emit_to(*to, *event, script_value(payload));
      return ok(nullptr);
    }
    std::function<void(std::string_view, const Json&)> handler;
    {
      std::lock_guard lock(handler_mutex);
      handler = event_handler;
    }
    if (handler) {
      handler(*event, payload);
    } else {
      std::string text = script_value(payload);
      for (auto& [label, other] : windows) emit_to(*other, *event, text);
    }
    return ok(nullptr);
  }
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return ok(nullptr);
  }
  if (key == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer to drag the window with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return ok(nullptr);
  }
  if (key == "plugin:window|is_visible") return ok(gtk_widget_get_visible(w.window) != 0);
  if (key == "plugin:window|is_maximized") return ok(gtk_window_is_maximized(gw) != 0);
  if (key == "plugin:window|title") {
    const char* title = gtk_window_get_title(gw);
    return ok(std::string(title ? title : ""));
  }
  if (key == "plugin:app|name") return ok(std::string(kProductName));
  if (key == "plugin:app|identifier") return ok(std::string(kIdentifier));
  if (key == "plugin:app|version") return ok(options.version);
  if (key == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return fail("no address to open");
    if (auto allowed = opener_allows(command_access_table(), *url); !allowed) return fail(allowed.error());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) return fail(error_text(error));
    return ok(nullptr);
  }
  fail(fmt::format("The shell operation `{}` is not available in this build.", key));
}

namespace {
struct Ctx {
  GtkBackend::Impl* impl;
  Window* w;
};
}  // namespace

void GtkBackend::Impl::make_view(Window& w, WebKitWebContext* in, const std::vector<std::string>& own_pages,
                                 const std::string& init_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(kBridgeScript);
  script.replace(script.find("@TOKEN@"), 7, w.token);
  std::vector<const char*> allow;
  for (const auto& p : own_pages) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  for (const std::string* text : {static_cast<const std::string*>(&script), &init_script}) {
    if (text->empty()) continue;
    WebKitUserScript* user_script =
        webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", in, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, !w.page);
  webkit_settings_set_enable_webaudio(settings, TRUE);

  auto* ctx = new Ctx{this, &w};
  g_signal_connect_data(
      content, "script-message-received::quilo",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        c->impl->on_message(*c->w, webkit_javascript_result_get_js_value(result));
      }),
      ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);

  g_signal_connect(w.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (event == WEBKIT_LOAD_STARTED) c->w->generation = next_generation();
                     if (event == WEBKIT_LOAD_FINISHED) c->impl->probe(*c->w);
                   }),
                   ctx);
  // A page never opens windows of its own: an address it would open in one is handed to
  // the system when the opener's scope allows it. A page window goes only where its filter
  // lets it, and downloads nothing.
  g_signal_connect(
      w.view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
          if (!c->w->page) return FALSE;
          if (webkit_response_policy_decision_is_mime_type_supported(
                  WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          if (!c->w->page) return FALSE;
          std::string_view target = uri ? uri : "";
          bool allowed = c->w->allow_navigation
                             ? c->w->allow_navigation(target)
                             : target.starts_with("http://") || target.starts_with("https://");
          if (allowed) return FALSE;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (!c->w->page && uri && opener_allows(command_access_table(), uri)) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
            QLOG_WARN("cannot open {}: {}", uri, error_text(error));
        }
        return TRUE;
      }),
      ctx);
  // The interface may use the microphone; nothing else is granted, and never to another page.
  g_signal_connect(
      w.view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer) -> gboolean {
        const char* uri = webkit_web_view_get_uri(view);
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri && is_own_page(uri) &&
            webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
            !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
          webkit_permission_request_allow(request);
        else webkit_permission_request_deny(request);
        return TRUE;
      }),
      nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w.overlay), GTK_WIDGET(w.view));
  gtk_container_add(GTK_CONTAINER(w.window), w.overlay);
  gtk_widget_show(GTK_WIDGET(w.view));
  gtk_widget_show(w.overlay);
  g_signal_connect(w.window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     c->impl->signal(c->w->label, WindowSignal::FocusGained);
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(w.window, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     c->impl->signal(c->w->label, WindowSignal::FocusLost);
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(w.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     c->w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   ctx);
  g_signal_connect(w.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     c->impl->on_close_request(*c->w);
                     return TRUE;
                   }),
                   ctx);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     c->impl->on_destroyed(*c->w);
                   }),
                   ctx);
}

void GtkBackend::Impl::on_close_request(Window& w) {
  std::function<CloseAction(std::string_view)> handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = close_handler;
  }
  // The application's handler may keep the window (and hide it itself).
  if (!w.page && signal(w.label, WindowSignal::CloseRequested)) return;
  CloseAction action = CloseAction::Close;
  if (!w.page && handler) action = handler(w.label);
  if (action == CloseAction::Close && w.page) {
    gtk_widget_destroy(w.window);
    return;
  }
  if (action == CloseAction::Close && w.label == kMainLabel) {
    std::lock_guard lock(exit_mutex);
    if (!exit_code) exit_code = 0;
    if (running) gtk_main_quit();
  }
  gtk_widget_hide(w.window);
  set_visible(w.label, false);
}

void GtkBackend::Impl::on_destroyed(Window& w) {
  if (tearing_down) return;
  auto it = windows.find(w.label);
  if (it == windows.end() || it->second.get() != &w) return;
  std::unique_ptr<Window> gone = std::move(it->second);
  windows.erase(it);
  {
    std::lock_guard lock(mirror_mutex);
    visible.erase(gone->label);
  }
  gone->window = nullptr;
  auto done = std::move(gone->on_destroyed);
  // The window's signal handlers still hold it: it is freed once they have returned.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        delete static_cast<Window*>(data);
        return G_SOURCE_REMOVE;
      },
      gone.release());
  if (done) done();
}

void GtkBackend::Impl::create_window(const WindowOptions& o) {
  auto w = std::make_unique<Window>();
  w->label = o.label;
  w->token = new_token();
  make_view(*w, context, {std::string(kAppOrigin) + "/*"}, {});

  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_default_size(gw, static_cast<int>(o.width), static_cast<int>(o.height));
  // The smallest size is the page's, not the frame's: the title bar and shadows come on top.
  if (o.min_width || o.min_height)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(o.min_width.value_or(-1)),
                                static_cast<int>(o.min_height.value_or(-1)));
  if (o.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gw, o.resizable);
  gtk_window_set_decorated(gw, o.decorations);
  if (o.hidden_title || o.title_bar_style == TitleBarStyle::Overlay) {
    // The title stays the window's name for the desktop; the bar draws none of it.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "");
    gtk_window_set_titlebar(gw, bar);
  }
  gtk_window_set_title(gw, o.title.c_str());
  {
    std::lock_guard lock(mirror_mutex);
    visible[o.label] = false;
  }
  std::string url = std::string(kAppOrigin) + "/" + o.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  if (o.visible) {
    gtk_widget_show_all(w->window);
    set_visible(o.label, true);
  }
  windows[o.label] = std::move(w);
}

WebKitWebContext* GtkBackend::Impl::page_context() {
  if (pages) return pages;
  if (!options.web_data_dir) {
    pages = webkit_web_context_new_ephemeral();
    register_schemes(pages);
    return pages;
  }
  std::filesystem::path dir = *options.web_data_dir;
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (dir / "data").c_str(), "base-cache-directory",
                                      (dir / "cache").c_str(), nullptr);
  pages = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Cookies persist, so a sign-in on a site lasts from one reading to the next.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(pages),
                                               (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  register_schemes(pages);
  return pages;
}

std::expected<void, std::string> GtkBackend::Impl::create_page_window(PageWindowSpec spec) {
  if (!spec.url.starts_with("http://") && !spec.url.starts_with("https://"))
    return std::unexpected(std::string("only http(s) pages are loaded"));
  if (spec.label.empty() || spec.label == kMainLabel)
    return std::unexpected(fmt::format("`{}` cannot be the label of a page window", spec.label));
  if (Window* old = find(spec.label)) gtk_widget_destroy(old->window);
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->token = new_token();
  w->page = true;
  w->allow_navigation = std::move(spec.allow_navigation);
  w->on_destroyed = std::move(spec.on_destroyed);
  make_view(*w, page_context(), {"http://*/*", "https://*/*"}, spec.init_script);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_default_size(gw, spec.width, spec.height);
  {
    std::lock_guard lock(mirror_mutex);
    visible[spec.label] = spec.visible;
  }
  webkit_web_view_load_uri(w->view, spec.url.c_str());
  if (spec.visible) gtk_widget_show_all(w->window);
  windows[spec.label] = std::move(w);
  return {};
}

void GtkBackend::Impl::probe(Window& w) {
  if (!options.probe_dir || probed || w.label != kMainLabel) return;
  probed = true;
  std::filesystem::path dir = *options.probe_dir;
  std::ofstream(dir / "loaded") << "loaded\n";
  std::ifstream in(dir / "probe.js", std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Probe {
    Impl* impl;
    Window* w;
    std::filesystem::path dir;
  };
  webkit_web_view_call_async_javascript_function(
      w.view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, "quilo-probe.js", nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Probe> p(static_cast<Probe*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string json;
        if (!value) {
          json = ipc::dump_json(Json{{"probeError", error_text(error)}});
        } else {
          char* text = jsc_value_to_json(value, 0);
          json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* shot, gpointer data) {
              std::unique_ptr<std::pair<std::filesystem::path, std::string>> done(
                  static_cast<std::pair<std::filesystem::path, std::string>*>(data));
              GError* error = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), shot, &error);
              if (surface) {
                cairo_surface_write_to_png(surface, (done->first / "window.png").c_str());
                cairo_surface_destroy(surface);
              } else {
                QLOG_WARN("no picture of the window: {}", error_text(error));
              }
              // The result last: the test reads it once everything else is written.
              std::ofstream(done->first / "result.json.part") << done->second;
              std::filesystem::rename(done->first / "result.json.part", done->first / "result.json");
            },
            new std::pair<std::filesystem::path, std::string>(p->dir, json));
      },
      new Probe{this, &w, dir});
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
GtkBackend::~GtkBackend() = default;

std::expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create(GtkOptions options) {
  if (!options.files) return std::unexpected(std::string("the windowed shell needs the interface's files"));
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("GTK cannot start: no display is available"));
  g_toolkit_thread = std::this_thread::get_id();
  set_default_icon();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
  webkit_web_context_register_uri_scheme(impl->context, kAppScheme.data(), serve_app_scheme, impl.get(),
                                         nullptr);
  impl->create_window(impl->options.main_window);
  auto backend = std::unique_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
  return backend;
}

bool GtkBackend::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->mirror_mutex);
  return impl_->visible.contains(label);
}

bool GtkBackend::window_visible(std::string_view label) const {
  std::lock_guard lock(impl_->mirror_mutex);
  auto it = impl_->visible.find(label);
  return it != impl_->visible.end() && it->second;
}

void GtkBackend::show_window(std::string_view label) {
  on_main([impl = impl_.get(), label = std::string(label)] {
    Window* w = impl->find(label);
    if (!w) return;
    gtk_widget_show_all(w->window);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
    impl->set_visible(label, true);
  });
}

void GtkBackend::hide_window(std::string_view label) {
  on_main([impl = impl_.get(), label = std::string(label)] {
    Window* w = impl->find(label);
    if (!w) return;
    gtk_widget_hide(w->window);
    impl->set_visible(label, false);
  });
}

void GtkBackend::emit(std::string_view event, const Json& payload) {
  on_main([impl = impl_.get(), event = std::string(event), text = script_value(payload)] {
    for (auto& [label, w] : impl->windows) impl->emit_to(*w, event, text);
  });
}

bool GtkBackend::deliver(std::string_view label, std::uint64_t channel, const ipc::Response& message) {
  if (!has_window(label)) return false;
  auto [text, bytes] = wire_value(message);
  on_main([impl = impl_.get(), label = std::string(label), channel, text = std::move(text), bytes] {
    Window* w = impl->find(label);
    if (!w) return;
    impl->evaluate(*w, fmt::format("window.__QUILO_INTERNALS__&&window.__QUILO_INTERNALS__.channel({},{},{})",
                                   channel, text, bytes ? "true" : "false"));
  });
  return true;
}

std::expected<void, std::string> GtkBackend::build_tray(shell::TraySpec spec) {
  using TrayItem = std::pair<shell::TraySpec*, std::string*>;
  auto shared = std::make_shared<shell::TraySpec>(std::move(spec));
  on_main([impl = impl_.get(), shared] {
    if (!impl->indicator) {
      impl->indicator =
          app_indicator_new(shared->id.empty() ? "quilo" : shared->id.c_str(), "accessories-dictionary",
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    app_indicator_set_title(impl->indicator, shared->tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : shared->menu) {
      GtkWidget* entry =
          item.separator() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (!item.separator()) {
        auto* id = new std::string(item.id);
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* d = static_cast<TrayItem*>(data);
              if (d->first->on_menu) d->first->on_menu(*d->second);
            }),
            new TrayItem(shared.get(), id),
            [](gpointer data, GClosure*) {
              auto* d = static_cast<TrayItem*>(data);
              delete d->second;
              delete d;
            },
            GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    app_indicator_set_menu(impl->indicator, GTK_MENU(menu));
    if (impl->tray_menu) g_object_unref(impl->tray_menu);
    impl->tray_menu = menu;
    impl->tray = shared;  // keeps the handlers' spec alive as long as its menu
  });
  return {};
}

namespace {
bool notifications_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init(kProductName.data()); });
  return ready;
}
}  // namespace

std::expected<void, std::string> GtkBackend::notify(std::string_view title, std::string_view body) {
  if (!notifications_ready()) return std::unexpected(std::string("the notification service cannot start"));
  std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) return std::unexpected(fmt::format("the notification was not shown: {}", error_text(error)));
  return {};
}

std::expected<void, std::string> GtkBackend::open_uri(std::string_view uri) {
  std::string target(uri);
  if (!target.empty() && target.front() == '/') {
    GError* error = nullptr;
    char* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
    if (!file_uri) return std::unexpected(fmt::format("cannot open {}: {}", target, error_text(error)));
    target = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error))
    return std::unexpected(fmt::format("cannot open {}: {}", uri, error_text(error)));
  return {};
}

std::expected<void, std::string> GtkBackend::launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
    return std::unexpected(fmt::format("cannot start {}: {}", argv.front(), error_text(error)));
  return {};
}

namespace {

shell::DialogAnswer run_dialog(GtkWindow* parent, const shell::DialogRequest& request) {
  using Kind = shell::DialogRequest::Kind;
  if (request.kind == Kind::Message || request.kind == Kind::Confirm) {
    GtkWidget* d = gtk_message_dialog_new(
        parent, GTK_DIALOG_MODAL, request.kind == Kind::Confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        request.kind == Kind::Confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", request.title.c_str());
    gint response = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    if (request.kind == Kind::Message) return Json(true);
    return Json(response == GTK_RESPONSE_OK);
  }
  GtkFileChooserAction action = request.kind == Kind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.kind == Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, request.kind == Kind::OpenFiles);
  if (request.kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!request.filters.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& f : request.filters) {
      // "pdf", ".pdf" and "*.pdf" name the same files.
      std::string pattern =
          f.find('*') != std::string::npos ? f : "*." + (f.starts_with('.') ? f.substr(1) : f);
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  shell::DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(std::string(static_cast<char*>(f->data)));
      g_free(f->data);
    }
    g_slist_free(files);
    if (request.kind == Kind::OpenFiles) answer = paths;
    else if (!paths.empty()) answer = paths.front();
  }
  g_object_unref(chooser);
  return answer;
}

}  // namespace

shell::DialogAnswer GtkBackend::dialog(const shell::DialogRequest& request) {
  auto parent = [impl = impl_.get()]() -> GtkWindow* {
    Window* w = impl->find(kMainLabel);
    return w ? GTK_WINDOW(w->window) : nullptr;
  };
  if (std::this_thread::get_id() == impl_->main_thread) return run_dialog(parent(), request);
  // Dialogs belong to the main loop; this thread waits for the answer.
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    shell::DialogAnswer answer;
  };
  auto wait = std::make_shared<Wait>();
  on_main([wait, parent, request, impl = impl_.get()] {
    auto answer = impl->loop_ended ? std::nullopt : run_dialog(parent(), request);
    std::lock_guard lock(wait->m);
    wait->answer = std::move(answer);
    wait->done = true;
    wait->cv.notify_all();
  });
  // A person may take their time, so there is no time limit; but once the loop has ended no
  // dialog opens any more, and the caller hears "nothing chosen" instead of waiting for ever.
  std::unique_lock lock(wait->m);
  while (!wait->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->done; }))
    if (impl_->loop_ended) return std::nullopt;
  return wait->answer;
}

int GtkBackend::run() {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (impl_->exit_code) {
      impl_->loop_ended = true;
      return *impl_->exit_code;
    }
    impl_->running = true;
  }
  // The loop hears the stop signals itself: the toolkit and the web engine start threads
  // that leave them open, so a thread waiting for them elsewhere would miss some. While the
  // loop runs they are open on its thread, and any thread that takes one hands it to the loop.
  if (!impl_->signals_installed) {
    impl_->signals_installed = true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(
          signal,
          +[](gpointer data) -> gboolean {
            static_cast<GtkBackend*>(data)->request_exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
  }
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  sigset_t before;
  pthread_sigmask(SIG_UNBLOCK, &stops, &before);
  gtk_main();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::lock_guard lock(impl_->exit_mutex);
  impl_->running = false;
  impl_->loop_ended = true;
  return impl_->exit_code.value_or(0);
}

bool GtkBackend::request_exit(int code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  on_main([impl = impl_.get()] {
    std::lock_guard lock(impl->exit_mutex);
    if (impl->running) gtk_main_quit();
  });
  return true;
}

std::expected<void, std::string> GtkBackend::open_page_window(PageWindowSpec spec) {
  auto shared = std::make_shared<PageWindowSpec>(std::move(spec));
  auto done = on_main_wait<std::expected<void, std::string>>(
      impl_->main_thread,
      [impl = impl_.get(), shared] { return impl->create_page_window(std::move(*shared)); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

void GtkBackend::set_window_title(std::string_view label, std::string_view title) {
  on_main([impl = impl_.get(), label = std::string(label), title = std::string(title)] {
    if (Window* w = impl->find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  });
}

void GtkBackend::destroy_window(std::string_view label) {
  on_main([impl = impl_.get(), label = std::string(label)] {
    Window* w = impl->find(label);
    if (w && w->page) gtk_widget_destroy(w->window);
  });
}

std::optional<std::string> GtkBackend::window_url(std::string_view label) const {
  auto url = on_main_wait<std::optional<std::string>>(
      impl_->main_thread, [impl = impl_.get(), label = std::string(label)]() -> std::optional<std::string> {
        Window* w = impl->find(label);
        const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
        if (!uri) return std::nullopt;
        return std::string(uri);
      });
  return url ? *url : std::nullopt;
}

namespace {

// One request of an application-served scheme, answered once from any thread.
struct SchemeRequestState {
  WebKitURISchemeRequest* request;
  std::atomic<bool> answered{false};
  explicit SchemeRequestState(WebKitURISchemeRequest* r)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~SchemeRequestState() {
    // A handler that never answered: the page gets an error rather than waiting forever.
    WebKitURISchemeRequest* r = request;
    bool open = !answered.exchange(true);
    on_main([r, open] {
      if (open) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
        webkit_uri_scheme_request_finish_error(r, error);
        g_error_free(error);
      }
      g_object_unref(r);
    });
  }
};

struct SchemeData {
  GtkBackend::Impl* impl;
  std::string scheme;
};

void finish_scheme(WebKitURISchemeRequest* request, const SchemeAnswer& answer) {
  finish_scheme_request(request, answer.status, nullptr, answer.headers, answer.body.data(),
                        answer.body.size());
}

}  // namespace

void GtkBackend::Impl::register_schemes(WebKitWebContext* in) {
  for (const auto& entry : schemes) register_scheme_on(in, entry.first);
}

void GtkBackend::Impl::register_scheme_on(WebKitWebContext* in, const std::string& scheme) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(in);
  {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        in, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
          auto* d = static_cast<SchemeData*>(data);
          auto it = d->impl->schemes.find(d->scheme);
          auto state = std::make_shared<SchemeRequestState>(request);
          if (it == d->impl->schemes.end()) return;  // answered as unanswered when `state` goes
          SchemeCall call;
          call.webview = d->impl->label_of(webkit_uri_scheme_request_get_web_view(request));
          const char* path = webkit_uri_scheme_request_get_path(request);
          call.path = path && *path ? path : "/";
          std::string_view uri = webkit_uri_scheme_request_get_uri(request);
          uri = uri.substr(0, uri.find('#'));
          if (auto q = uri.find('?'); q != std::string_view::npos)
            call.query = std::string(uri.substr(q + 1));
          call.respond = [state](SchemeAnswer answer) {
            if (state->answered.exchange(true)) return;
            WebKitURISchemeRequest* r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(state->request));
            on_main([r, answer = std::move(answer)] {
              finish_scheme(r, answer);
              g_object_unref(r);
            });
          };
          it->second(std::move(call));
        },
        new SchemeData{this, scheme}, [](gpointer data) { delete static_cast<SchemeData*>(data); });
  }
}

void GtkBackend::serve_scheme(std::string scheme, std::function<void(SchemeCall)> handler) {
  on_main([impl = impl_.get(), scheme = std::move(scheme), handler = std::move(handler)]() mutable {
    bool known = impl->schemes.contains(scheme);
    impl->schemes[scheme] = std::move(handler);  // read at each request
    if (known) return;
    impl->register_scheme_on(impl->context, scheme);
    if (impl->pages) impl->register_scheme_on(impl->pages, scheme);
  });
}

bool GtkBackend::has_child_view(std::string_view label) const {
  std::lock_guard lock(impl_->mirror_mutex);
  return impl_->child_labels.contains(label);
}

std::expected<void, std::string> GtkBackend::create_child_view(ChildViewSpec spec) {
  auto shared = std::make_shared<ChildViewSpec>(std::move(spec));
  auto done = on_main_wait<std::expected<void, std::string>>(
      impl_->main_thread, [impl = impl_.get(), shared]() -> std::expected<void, std::string> {
        Window* parent = impl->find(shared->parent);
        if (!parent || parent->page) return std::unexpected(fmt::format("no window `{}`", shared->parent));
        if (impl->children.contains(shared->label) || impl->windows.contains(shared->label))
          return std::unexpected(fmt::format("a web view `{}` exists already", shared->label));
        if (!shared->url.starts_with("http://") && !shared->url.starts_with("https://"))
          return std::unexpected(std::string("only http(s) pages are loaded"));
        auto child = std::make_unique<Child>();
        child->spec = std::move(*shared);
        child->view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->page_context(), nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(child->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        Child* raw = child.get();
        g_signal_connect(child->view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                           auto* c = static_cast<Child*>(data);
                           const char* uri = webkit_web_view_get_uri(view);
                           if (!c->spec.on_page_load) return;
                           if (event == WEBKIT_LOAD_STARTED) c->spec.on_page_load("started", uri ? uri : "");
                           if (event == WEBKIT_LOAD_FINISHED)
                             c->spec.on_page_load("finished", uri ? uri : "");
                         }),
                         raw);
        g_signal_connect(child->view, "notify::title",
                         G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                           auto* c = static_cast<Child*>(data);
                           const char* title = webkit_web_view_get_title(view);
                           if (c->spec.on_title) c->spec.on_title(title ? title : "");
                         }),
                         raw);
        g_signal_connect(
            child->view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer data) -> gboolean {
              auto* c = static_cast<Child*>(data);
              if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                if (webkit_response_policy_decision_is_mime_type_supported(
                        WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                  return FALSE;
                webkit_policy_decision_ignore(decision);  // downloads are always refused
                return TRUE;
              }
              auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
              WebKitNavigationAction* action =
                  webkit_navigation_policy_decision_get_navigation_action(navigation);
              const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
              std::string_view target = uri ? uri : "";
              if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                webkit_policy_decision_ignore(decision);
                if (c->spec.on_new_window) c->spec.on_new_window(target);
                return TRUE;
              }
              if (c->spec.allow_navigation ? c->spec.allow_navigation(target)
                                           : target.starts_with("http://") || target.starts_with("https://"))
                return FALSE;
              webkit_policy_decision_ignore(decision);
              return TRUE;
            }),
            raw);
        GtkWidget* widget = GTK_WIDGET(child->view);
        gtk_widget_set_halign(widget, GTK_ALIGN_START);
        gtk_widget_set_valign(widget, GTK_ALIGN_START);
        gtk_widget_set_margin_start(widget, static_cast<int>(raw->spec.x));
        gtk_widget_set_margin_top(widget, static_cast<int>(raw->spec.y));
        gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(raw->spec.width)),
                                    std::max(1, static_cast<int>(raw->spec.height)));
        gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), widget);
        gtk_widget_show(widget);
        webkit_web_view_load_uri(child->view, raw->spec.url.c_str());
        {
          std::lock_guard lock(impl->mirror_mutex);
          impl->child_labels.insert(raw->spec.label);
        }
        impl->children[raw->spec.label] = std::move(child);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return *done;
}

namespace {
template <class T>
[[nodiscard]] std::expected<T, std::string> on_child(GtkBackend::Impl* impl, std::thread::id main_thread,
                                                     std::string_view label,
                                                     std::function<std::expected<T, std::string>(Child&)> f) {
  auto done = on_main_wait<std::expected<T, std::string>>(
      main_thread, [impl, label = std::string(label), f = std::move(f)]() -> std::expected<T, std::string> {
        auto it = impl->children.find(label);
        if (it == impl->children.end()) return std::unexpected(fmt::format("no web view `{}`", label));
        return f(*it->second);
      });
  if (!done) return std::unexpected(done.error());
  return *done;
}
}  // namespace

std::expected<void, std::string> GtkBackend::child_view_navigate(std::string_view label,
                                                                 std::string_view url) {
  return on_child<void>(impl_.get(), impl_->main_thread, label,
                        [url = std::string(url)](Child& c) -> std::expected<void, std::string> {
                          webkit_web_view_load_uri(c.view, url.c_str());
                          return {};
                        });
}

std::expected<void, std::string> GtkBackend::child_view_bounds(std::string_view label, double x, double y,
                                                               double width, double height) {
  return on_child<void>(impl_.get(), impl_->main_thread, label,
                        [=](Child& c) -> std::expected<void, std::string> {
                          GtkWidget* widget = GTK_WIDGET(c.view);
                          gtk_widget_set_margin_start(widget, static_cast<int>(x));
                          gtk_widget_set_margin_top(widget, static_cast<int>(y));
                          gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(width)),
                                                      std::max(1, static_cast<int>(height)));
                          return {};
                        });
}

std::expected<void, std::string> GtkBackend::child_view_visible(std::string_view label, bool visible) {
  return on_child<void>(impl_.get(), impl_->main_thread, label,
                        [=](Child& c) -> std::expected<void, std::string> {
                          if (visible) gtk_widget_show(GTK_WIDGET(c.view));
                          else gtk_widget_hide(GTK_WIDGET(c.view));
                          return {};
                        });
}

std::expected<void, std::string> GtkBackend::child_view_close(std::string_view label) {
  auto done = on_main_wait<std::expected<void, std::string>>(
      impl_->main_thread,
      [impl = impl_.get(), label = std::string(label)]() -> std::expected<void, std::string> {
        auto it = impl->children.find(label);
        if (it == impl->children.end()) return std::unexpected(fmt::format("no web view `{}`", label));
        gtk_widget_destroy(GTK_WIDGET(it->second->view));
        impl->children.erase(it);
        std::lock_guard lock(impl->mirror_mutex);
        impl->child_labels.erase(label);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> GtkBackend::child_view_reload(std::string_view label) {
  return on_child<void>(impl_.get(), impl_->main_thread, label,
                        [](Child& c) -> std::expected<void, std::string> {
                          webkit_web_view_reload(c.view);
                          return {};
                        });
}

std::expected<void, std::string> GtkBackend::child_view_run_script(std::string_view label,
                                                                   std::string_view script) {
  return on_child<void>(impl_.get(), impl_->main_thread, label,
                        [script = std::string(script)](Child& c) -> std::expected<void, std::string> {
                          webkit_web_view_evaluate_javascript(c.view, script.data(),
                                                              static_cast<gssize>(script.size()), nullptr,
                                                              nullptr, nullptr, nullptr, nullptr);
                          return {};
                        });
}

std::expected<std::string, std::string> GtkBackend::child_view_url(std::string_view label) const {
  return on_child<std::string>(impl_.get(), impl_->main_thread, label,
                               [](Child& c) -> std::expected<std::string, std::string> {
                                 const char* uri = webkit_web_view_get_uri(c.view);
                                 return std::string(uri ? uri : "");
                               });
}

void GtkBackend::set_window_signal_handler(std::function<bool(std::string_view, WindowSignal)> handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->signal_handler = std::move(handler);
}

namespace {
template <class T>
[[nodiscard]] std::expected<T, std::string> on_window(GtkBackend::Impl* impl, std::thread::id main_thread,
                                                      std::string_view label, std::function<T(Window&)> f) {
  auto done = on_main_wait<std::expected<T, std::string>>(
      main_thread, [impl, label = std::string(label), f = std::move(f)]() -> std::expected<T, std::string> {
        Window* w = impl->find(label);
        if (!w) return std::unexpected(fmt::format("no window `{}`", label));
        return f(*w);
      });
  if (!done) return std::unexpected(done.error());
  return *done;
}
}  // namespace

std::expected<bool, std::string> GtkBackend::focused(std::string_view label) const {
  return on_window<bool>(impl_.get(), impl_->main_thread, label,
                         [](Window& w) { return gtk_window_is_active(GTK_WINDOW(w.window)) != 0; });
}

std::expected<bool, std::string> GtkBackend::fullscreen(std::string_view label) const {
  return on_window<bool>(impl_.get(), impl_->main_thread, label, [](Window& w) { return w.fullscreen; });
}

std::expected<void, std::string> GtkBackend::set_fullscreen(std::string_view label, bool on) {
  auto done = on_window<bool>(impl_.get(), impl_->main_thread, label, [on](Window& w) {
    if (on) gtk_window_fullscreen(GTK_WINDOW(w.window));
    else gtk_window_unfullscreen(GTK_WINDOW(w.window));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<double, std::string> GtkBackend::scale_factor(std::string_view label) const {
  return on_window<double>(impl_.get(), impl_->main_thread, label, [](Window& w) {
    return static_cast<double>(gtk_widget_get_scale_factor(w.window));
  });
}

void GtkBackend::set_invoke_handler(std::function<void(PageCall)> handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->invoke_handler = std::move(handler);
}

void GtkBackend::set_event_handler(std::function<void(std::string_view, const Json&)> handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->event_handler = std::move(handler);
}

void GtkBackend::set_close_handler(std::function<CloseAction(std::string_view)> handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->close_handler = std::move(handler);
}

std::expected<void, std::string> GtkBackend::notify_linked(const shell::LinkedNotification& note) {
  if (!notifications_ready()) return std::unexpected(std::string("the notification service cannot start"));
  bool actions = false, markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) {
    std::string_view cap = static_cast<const char*>(c->data);
    actions = actions || cap == "actions";
    markup = markup || cap == "body-markup";
  }
  g_list_free_full(caps, g_free);
  if (!actions)
    return std::unexpected(std::string("the notification service cannot open a link from a notification"));
  std::string body = markup ? shell::escape_xml(note.body) : note.body;
  NotifyNotification* n = notify_notification_new(note.title.c_str(), body.c_str(), nullptr);
  struct Link {
    GtkBackend::Impl* impl;
    std::weak_ptr<int> alive;
    std::string launch;
  };
  notify_notification_add_action(
      n, "default", "Open",
      +[](NotifyNotification*, char*, gpointer data) {
        auto* link = static_cast<Link*>(data);
        if (auto alive = link->alive.lock()) link->impl->open_linked(link->launch);
      },
      new Link{impl_.get(), impl_->alive, note.launch},
      [](gpointer data) { delete static_cast<Link*>(data); });
  // The click arrives while the notification lives: it is kept until the service closes it.
  g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* gone, gpointer) { g_object_unref(gone); }),
                   nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_object_unref(n);
    return std::unexpected(fmt::format("the notification was not shown: {}", error_text(error)));
  }
  return {};
}

std::expected<void, std::string> GtkBackend::print(std::string_view label) {
  auto found = on_window<bool>(impl_.get(), impl_->main_thread, label, [](Window&) { return true; });
  if (!found) return std::unexpected(found.error());
  // The print panel turns the loop itself until the person is done, so it opens at the
  // loop's next turn and this call returns at once, even on the main thread.
  auto* job = new std::function<void()>([impl = impl_.get(), label = std::string(label)] {
    Window* w = impl->find(label);
    if (!w || !w->window) return;
    GtkWidget* window = GTK_WIDGET(g_object_ref(w->window));
    WebKitPrintOperation* operation = webkit_print_operation_new(w->view);
    (void)webkit_print_operation_run_dialog(operation, GTK_WINDOW(window));
    g_object_unref(operation);
    g_object_unref(window);
  });
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

std::expected<bool, std::string> GtkBackend::window_focused(std::string_view label) const {
  return focused(label);
}

std::expected<bool, std::string> GtkBackend::window_fullscreen(std::string_view label) const {
  return fullscreen(label);
}

std::expected<void, std::string> GtkBackend::set_window_fullscreen(std::string_view label, bool on) {
  return set_fullscreen(label, on);
}

std::expected<double, std::string> GtkBackend::window_scale_factor(std::string_view label) const {
  return scale_factor(label);
}

bool GtkBackend::has_webview(std::string_view label) const { return has_child_view(label); }

std::expected<void, std::string> GtkBackend::create_child_webview(shell::ChildWebViewSpec spec) {
  ChildViewSpec child;
  child.parent = std::move(spec.parent);
  child.label = std::move(spec.label);
  child.url = std::move(spec.url);
  child.x = spec.bounds.x;
  child.y = spec.bounds.y;
  child.width = spec.bounds.width;
  child.height = spec.bounds.height;
  child.on_page_load = std::move(spec.on_page_load);
  child.on_title = std::move(spec.on_title);
  child.on_new_window = std::move(spec.on_new_window);
  child.allow_navigation = std::move(spec.allow_navigation);
  return create_child_view(std::move(child));
}

std::expected<void, std::string> GtkBackend::webview_navigate(std::string_view label, std::string_view url) {
  return child_view_navigate(label, url);
}

std::expected<void, std::string> GtkBackend::webview_set_bounds(std::string_view label,
                                                                shell::LogicalBounds bounds) {
  return child_view_bounds(label, bounds.x, bounds.y, bounds.width, bounds.height);
}

std::expected<void, std::string> GtkBackend::webview_show(std::string_view label) {
  return child_view_visible(label, true);
}

std::expected<void, std::string> GtkBackend::webview_hide(std::string_view label) {
  return child_view_visible(label, false);
}

std::expected<void, std::string> GtkBackend::webview_close(std::string_view label) {
  return child_view_close(label);
}

std::expected<void, std::string> GtkBackend::webview_reload(std::string_view label) {
  return child_view_reload(label);
}

std::expected<void, std::string> GtkBackend::webview_run_script(std::string_view label,
                                                                std::string_view script) {
  return child_view_run_script(label, script);
}

std::expected<std::string, std::string> GtkBackend::webview_url(std::string_view label) const {
  return child_view_url(label);
}

void GtkBackend::register_scheme(std::string scheme, shell::SchemeHandler handler) {
  serve_scheme(std::move(scheme), [handler = std::move(handler)](SchemeCall call) {
    shell::SchemeResponder respond = [answer = std::move(call.respond)](shell::SchemeResponse r) {
      answer(SchemeAnswer{r.status, std::move(r.headers), std::move(r.body)});
    };
    handler(shell::SchemeRequest{std::move(call.webview), std::move(call.path), std::move(call.query)},
            std::move(respond));
  });
}

}  // namespace quilo::gtk
