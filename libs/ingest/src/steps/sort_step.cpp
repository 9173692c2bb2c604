#include "quilo/ingest/steps/sort_step.hpp"

#include "../store_calls.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/fingerprint.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/core/store/fingerprints.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/steps/section.hpp"
#include "quilo/ingest/steps/title.hpp"

namespace quilo::ingest {

namespace {

constexpr std::int64_t kOpeningPages = 5;

class ProfileOwnerName final : public OwnerNameSource {
 public:
  explicit ProfileOwnerName(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> owner_name() const override {
    auto profile = core::load_profile(path_);
    if (!profile || !*profile || (*profile)->name.empty()) return std::nullopt;
    return (*profile)->name;
  }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] core::Result<bool> has_fingerprint(const core::Db& db, std::string_view id) {
  return db.with_writer([&](core::sql::Connection& conn) -> core::Result<bool> {
    auto stmt = QUILO_TRY(conn.prepare("SELECT runs, sketch FROM source_fingerprints WHERE source_id = ?1"));
    QUILO_TRY_VOID(stmt.bind_text(1, id));
    return QUILO_TRY(stmt.step());
  });
}

[[nodiscard]] core::Result<std::string> metadata_status(const core::Db& db, std::string_view id) {
  return db.with_writer([&](core::sql::Connection& conn) -> core::Result<std::string> {
    auto stmt = QUILO_TRY(conn.prepare("SELECT metadata_status FROM sources WHERE id = ?1"));
    QUILO_TRY_VOID(stmt.bind_text(1, id));
    if (!QUILO_TRY(stmt.step()))
      return std::unexpected(core::CoreError::database(0, "query returned no rows"));
    if (stmt.is_null(0)) return std::string();
    return stmt.column_text(0);
  });
}

std::vector<std::string> author_names(const core::Source& source) {
  std::vector<std::string> out;
  for (const core::Author& a : core::authors_from_json(source.authors_json)) {
    std::string name(text::trim_white_space(a.given + " " + a.family));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::shared_ptr<const OwnerNameSource> profile_owner_name(std::filesystem::path path) {
  return std::make_shared<ProfileOwnerName>(std::move(path));
}

std::string page_text(const std::vector<core::Segment>& segments, std::int64_t last_page) {
  std::string out;
  bool first = true;
  for (const core::Segment& s : segments) {
    if (s.page && *s.page > last_page) continue;
    if (!first) out += '\n';
    out += s.text;
    first = false;
  }
  return out;
}

core::Result<void> SortStep::run(const StepContext& ctx) const {
  const core::Source source = QUILO_TRY(detail::load_source(ctx.db, ctx.source.id));
  const std::string& id = source.id;
  const std::vector<core::Segment> segments = QUILO_TRY(core::load_segments(ctx.db, id));
  const std::string opening = page_text(segments, kOpeningPages);

  // Computed once in a source's life: a later copy is compared against the first pages as
  // they were first read.
  if (!QUILO_TRY(has_fingerprint(ctx.db, id))) {
    if (auto fp = core::fingerprint_text(opening))
      QUILO_TRY_VOID(core::upsert_source_fingerprint(ctx.db, id, *fp));
  }

  const std::optional<std::string> owner = owner_ ? owner_->owner_name() : std::nullopt;
  const std::optional<std::string_view> owner_view =
      owner ? std::optional<std::string_view>(*owner) : std::nullopt;
  const std::string status = QUILO_TRY(metadata_status(ctx.db, id));
  const std::string file_path = source.file_path.value_or("");

  std::string title = source.title;
  std::optional<std::string> repaired;
  if (status != "manual" && status != "matched") {
    std::string cleaned = clean_title(title, owner_view);
    if (cleaned != title) repaired = std::move(cleaned);
  }
  const bool keep =
      looks_like_title(title) && (file_path.empty() || fold_text(title) != fold_text(guess_title(file_path)));
  if (!keep && status != "manual") {
    if (auto read = title_from_text(page_text(segments, 1))) repaired = clean_title(*read, owner_view);
  }
  if (repaired) {
    core::SourceFieldUpdate update;
    update.title = *repaired;
    QUILO_TRY_VOID(core::update_source_fields(ctx.db, id, update));
    title = *repaired;
  }

  if (!source.section) {
    const std::string_view section = source.kind == "code" || source.kind == "draft"
                                         ? std::string_view("mine")
                                         : library_section_text(classify_section(
                                               title, file_path, opening, owner_view, author_names(source)));
    QUILO_TRY_VOID(core::set_source_section(ctx.db, id, section));
  }
  return {};
}

}  // namespace quilo::ingest
