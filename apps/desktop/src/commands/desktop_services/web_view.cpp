// The live web page over the main window: show it over the interface's placeholder, keep
// it there, hide, close, reload and go back.
#include "commands/desktop_services/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ipc/bind.hpp"
#include "services/web_embed.hpp"

namespace quilo::desktop::cmd::desktop_services {
namespace {
using Answer = asio::awaitable<ipc::CmdResult<void>>;

std::unexpected<ipc::CommandError> web_view_error(std::string message) {
  return std::unexpected(ipc::CommandError{"web_view", std::move(message)});
}

[[nodiscard]] ipc::CmdResult<void> shell_done(const std::expected<void, std::string>& done) {
  if (!done) return web_view_error(done.error());
  return {};
}

// The page's handlers: what it loads and its title go to the interface; new windows go to
// the user's browser; navigations stay on embeddable addresses.
shell::ChildWebViewSpec embed_spec(const std::shared_ptr<shell::AppHandle>& app, std::string url,
                                   shell::LogicalBounds bounds) {
  std::weak_ptr<shell::AppHandle> weak = app;
  shell::ChildWebViewSpec spec;
  spec.parent = std::string(shell::kMainWindow);
  spec.label = std::string(kWebEmbedLabel);
  spec.url = std::move(url);
  spec.bounds = bounds;
  spec.on_page_load = [weak](std::string_view event, std::string_view page) {
    if (auto a = weak.lock())
      a->emit(ipc::EventName("web-embed-load"), Json{{"event", event}, {"url", page}});
  };
  spec.on_title = [weak](std::string_view title) {
    if (auto a = weak.lock()) a->emit(ipc::EventName("web-embed-title"), Json{{"title", title}});
  };
  spec.on_new_window = [weak](std::string_view target) {
    auto a = weak.lock();
    auto parsed = base::parse_url(target);
    if (!a || !parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return;
    (void)a->backend().open_uri(parsed->href());
  };
  spec.allow_navigation = [](std::string_view target) { return is_embeddable_url(target); };
  return spec;
}

Answer web_view_show(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<WebEmbed> embed, std::string url,
                     double x, double y, double width, double height, std::optional<double> dpr) {
  auto parsed = base::parse_url(text::trim_white_space(url));
  if (!parsed) co_return web_view_error("That isn't a web address.");
  std::string scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") ||
      !is_embeddable_address(scheme, parsed->has_host() ? std::optional(parsed->hostname()) : std::nullopt))
    co_return web_view_error("That address can't be shown here.");
  shell::ShellBackend& shell = app->backend();
  auto bounds = embed_bounds(shell, x, y, width, height, dpr);
  if (!bounds) co_return web_view_error(bounds.error());
  std::string normalised = parsed->href();

  if (shell.has_webview(kWebEmbedLabel)) {
    bool already_shown = false;
    {
      auto shown = embed->shown.lock();
      if (!shown) co_return web_view_error("poisoned lock: another task failed inside");
      already_shown = **shown == normalised;
      if (!already_shown) {
        if (auto moved = shell.webview_navigate(kWebEmbedLabel, normalised); !moved)
          co_return web_view_error(moved.error());
        **shown = normalised;
      }
    }
    // No page loads for the same address: the interface ends its loading state here.
    if (already_shown)
      app->emit(ipc::EventName("web-embed-load"),
                Json{{"event", "finished"}, {"url", shell.webview_url(kWebEmbedLabel).value_or("")}});
    if (auto placed = shell.webview_set_bounds(kWebEmbedLabel, *bounds); !placed)
      co_return web_view_error(placed.error());
    co_return shell_done(shell.webview_show(kWebEmbedLabel));
  }

  if (!shell.has_window(shell::kMainWindow)) co_return web_view_error("The main window is gone.");
  if (auto made = shell.create_child_webview(embed_spec(app, normalised, *bounds)); !made)
    co_return web_view_error(made.error());
  if (auto shown = embed->shown.lock()) **shown = std::move(normalised);
  co_return ipc::CmdResult<void>{};
}

Answer web_view_set_bounds(std::shared_ptr<shell::AppHandle> app, double x, double y, double width,
                           double height, std::optional<double> dpr) {
  shell::ShellBackend& shell = app->backend();
  if (!shell.has_webview(kWebEmbedLabel)) co_return ipc::CmdResult<void>{};
  auto bounds = embed_bounds(shell, x, y, width, height, dpr);
  if (!bounds) co_return web_view_error(bounds.error());
  co_return shell_done(shell.webview_set_bounds(kWebEmbedLabel, *bounds));
}

Answer web_view_close(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<WebEmbed> embed) {
  if (auto shown = embed->shown.lock()) **shown = std::nullopt;
  if (!app->backend().has_webview(kWebEmbedLabel)) co_return ipc::CmdResult<void>{};
  co_return shell_done(app->backend().webview_close(kWebEmbedLabel));
}

Answer web_view_hide(std::shared_ptr<shell::AppHandle> app) {
  if (!app->backend().has_webview(kWebEmbedLabel)) co_return ipc::CmdResult<void>{};
  co_return shell_done(app->backend().webview_hide(kWebEmbedLabel));
}

Answer web_view_reload(std::shared_ptr<shell::AppHandle> app) {
  if (!app->backend().has_webview(kWebEmbedLabel)) co_return ipc::CmdResult<void>{};
  co_return shell_done(app->backend().webview_reload(kWebEmbedLabel));
}

Answer web_view_back(std::shared_ptr<shell::AppHandle> app) {
  if (!app->backend().has_webview(kWebEmbedLabel)) co_return ipc::CmdResult<void>{};
  co_return shell_done(app->backend().webview_run_script(kWebEmbedLabel, "history.back()"));
}
}  // namespace

void register_web_view_commands(ipc::CommandTable& t) {
  ipc::bind<&web_view_show, commands::web_view_show>(t);
  ipc::bind<&web_view_set_bounds, commands::web_view_set_bounds>(t);
  ipc::bind<&web_view_hide, commands::web_view_hide>(t);
  ipc::bind<&web_view_close, commands::web_view_close>(t);
  ipc::bind<&web_view_reload, commands::web_view_reload>(t);
  ipc::bind<&web_view_back, commands::web_view_back>(t);
}

}  // namespace quilo::desktop::cmd::desktop_services
