// The desktop application's process entry: the windowed shell when a display is there,
// else the headless one (QUILO_SHELL=headless asks for it).
#include <asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.hpp"
#include "app/run.hpp"
#include "commands/commands.hpp"
#include "quilo/gtk/backend.hpp"
#include "quilo/gtk/context.hpp"
#include "quilo/gtk/desktop_entry.hpp"
#include "quilo/ingest/pdf/extract_tool.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"

// The interface's files, compiled into this program at build time.
const quilo::gtk::EmbeddedFileTable& interface_files();

namespace {
using namespace quilo;
constexpr std::string_view kLogTarget = "quilo::main";

// Hands a call on to the real answer handle, which stays reachable for the case where the
// dispatcher knows no such command and drops the call unanswered.
struct Forward : ipc::Responder {
  std::shared_ptr<ipc::Responder> target;
  explicit Forward(std::shared_ptr<ipc::Responder> target) : target(std::move(target)) {}
  void resolve(ipc::Response value) override { target->resolve(std::move(value)); }
  void reject(ipc::Rejection value) override { target->reject(std::move(value)); }
};

[[nodiscard]] std::expected<std::unique_ptr<shell::ShellBackend>, std::string> make_window_shell(
    const gtk::AppContext& context, const std::filesystem::path& data_dir) {
  if (const char* choice = std::getenv("QUILO_SHELL"); choice && std::string_view(choice) == "headless")
    return std::unexpected(std::string("QUILO_SHELL asks for the headless shell"));
  gtk::GtkOptions options;
  options.files = context.files;
  options.main_window = context.main_window;
  options.version = QUILO_VERSION;
  // Cookies and site data of the windows that read web pages, so that a sign-in lasts.
  options.web_data_dir = data_dir / "webview";
  if (const char* probe = std::getenv("QUILO_WINDOW_PROBE"); probe && *probe) options.probe_dir = probe;
  auto made = gtk::GtkBackend::create(std::move(options));
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<shell::ShellBackend>(std::move(*made));
}

// Makes the desktop open quilolink:// links with this program. Written at every windowed start,
// so the entry follows the program when it is moved or replaced by a newer build.
void register_deep_links() {
  auto program = platform::executable_path();
  if (!program) {
    QLOG_WARN("deep links are not registered: the program's own path is unknown");
    return;
  }
  auto done = gtk::register_deep_link_scheme({platform::user_dirs().data_home, *program,
                                              std::string(shell::kDeepLinkScheme),
                                              platform::env_var("PATH").value_or("")});
  if (!done) QLOG_WARN("deep links are not registered: {}", done.error());
  else if (!done->made_default)
    QLOG_INFO("deep links: {} is written, but xdg-mime did not make it the default handler",
              done->entry.string());
}

void attach_window_shell(shell::ShellBackend& backend, const std::shared_ptr<shell::AppHandle>& app) {
  auto& window = static_cast<gtk::GtkBackend&>(backend);
  auto dispatcher =
      std::make_shared<ipc::Dispatcher>(desktop::cmd::build_command_table(), app->runtime().executor());
  // The desktop's tools may take a moment: on the blocking pool, off the main loop and the
  // runtime's workers.
  app->runtime().blocking_pool().submit([] { register_deep_links(); });
  std::weak_ptr<shell::AppHandle> weak = app;
  window.set_invoke_handler([dispatcher, weak](gtk::PageCall call) {
    std::shared_ptr<ipc::Responder> answer = std::move(call.responder);
    auto a = weak.lock();
    if (!a) {
      answer->reject(Json("the application has ended"));
      return;
    }
    ipc::InvokeRequest request{call.command, std::move(call.payload), a->call_context(call.window),
                               std::make_unique<Forward>(answer)};
    // Commands run off the main loop, so that none holds the windows up.
    asio::post(a->runtime().executor(), [dispatcher, answer, request = std::move(request)]() mutable {
      std::string name = request.command;
      if (!dispatcher->invoke(std::move(request)))
        answer->reject(Json(ipc::Dispatcher::not_found_text(name)));
    });
  });
  window.set_event_handler([weak](std::string_view event, const Json& payload) {
    if (auto a = weak.lock()) a->emit_named(event, payload);
  });
  // The application's window-event handler decides (keep running in the tray, or end).
  window.set_close_handler([weak](std::string_view label) {
    auto a = weak.lock();
    if (!a) return gtk::CloseAction::Close;
    return a->backend().window_event(label, shell::WindowEvent::CloseRequested) ? gtk::CloseAction::Hide
                                                                                : gtk::CloseAction::Close;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM are blocked before any thread exists (the context is made on a thread of
  // its own, and the libraries may start theirs), so that every thread leaves them to the run's
  // own waiter, or to the window's loop, instead of dying of them.
  (void)platform::StopSignals::block();
  // The PDF reading check runs on its own, before any single-instance or window logic.
  if (argc >= 2 && std::string_view(argv[1]) == "extract") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return ingest::run_extract_command(rest, stdout, stderr);
  }
  // Everything fixed at build time, put together before any window exists.
  auto context = gtk::generate_context_on_own_thread(interface_files(), gtk::ContextInputs{QUILO_VERSION});
  if (!context) {
    std::fprintf(stderr, "quilo: %s\n", context.error().c_str());
    return gtk::kContextFailureStatus;
  }
  const desktop::WindowShell window{
      [&](const std::filesystem::path& data_dir) { return make_window_shell(*context, data_dir); },
      attach_window_shell};
  return desktop::quilo_main(argc, argv, &window);
}
