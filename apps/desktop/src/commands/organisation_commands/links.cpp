// A web source's saved page and a source's extracted text in reading order.

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/saved_page.hpp"

namespace quilo::desktop::cmd::organisation_commands {

Answer<WebPage> read_web_page(App app, State state, std::string id) {
  return library::with_library_blocking(
      app->runtime(), std::move(state), [id = std::move(id)](core::Db& db) -> core::Result<WebPage> {
        auto page = QUILO_TRY(core::read_saved_page(db, id));
        return WebPage{std::move(page.html),   std::move(page.title),     std::move(page.site_name),
                       std::move(page.byline), std::move(page.published), std::move(page.url)};
      });
}

Answer<std::vector<SourceSegment>> list_segments(App app, State state, std::string id) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [id = std::move(id)](core::Db& db) -> core::Result<std::vector<SourceSegment>> {
        auto segments = QUILO_TRY(core::load_segments(db, id));
        std::vector<SourceSegment> out;
        out.reserve(segments.size());
        for (auto& s : segments)
          out.push_back(SourceSegment{
              static_cast<std::int64_t>(out.size()), std::string(core::segment_kind_text(s.kind)), s.page,
              s.start_ms, s.end_ms, std::move(s.anchor), std::move(s.heading), std::move(s.text)});
        return out;
      });
}

}  // namespace quilo::desktop::cmd::organisation_commands
