// The library proxy link: read, saved after its check, and tried with a known article's PDF
// in the hidden web view.

#include <algorithm>
#include <string_view>

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/core/store/library_proxy.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

constexpr std::size_t kSmallestPdf = 2048;
constexpr std::size_t kLargestPdf = 80 * 1024 * 1024;
constexpr std::size_t kPdfMarkWithin = 1024;

// Whether the bytes are a PDF of a plausible size: "%PDF-" within the first kilobyte.
bool looks_like_article_pdf(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kSmallestPdf || bytes.size() > kLargestPdf) return false;
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kPdfMarkWithin));
  return head.find("%PDF-") != std::string_view::npos;
}

}  // namespace

Answer<std::optional<std::string>> library_proxy(App app, State state) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [](core::Db& db) { return core::get_library_proxy(db); });
}

Answer<std::optional<std::string>> set_library_proxy(App app, State state,
                                                     std::optional<std::string> prefix) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [prefix = std::move(prefix)](core::Db& db) { return core::set_library_proxy(db, prefix); });
}

Answer<bool> library_proxy_test(App app, Services services, std::string prefix) {
  auto checked = core::check_proxy_prefix(prefix);
  if (!checked) co_return std::unexpected(core::command_error_from_core(std::move(checked).error()));
  auto web_view = services->web_view;
  if (!web_view)
    co_return std::unexpected(ipc::CommandError::internal("the hidden web view is not available"));
  auto fetch = [web_view, link = core::encode_url_component(*checked, core::kProxyTestArticle)] {
    auto bytes = web_view->fetch_pdf(link);
    // A failed fetch only means the link does not lead to the article.
    return bytes && looks_like_article_pdf(*bytes);
  };
  auto fetching = app->runtime().spawn_blocking(std::move(fetch));
  auto answer = co_await std::move(fetching);
  if (!answer)
    co_return std::unexpected(ipc::CommandError::invalid("invalid input: " + answer.error().display()));
  co_return *answer;
}

}  // namespace quilo::desktop::cmd::organisation_commands
