#include "quilo/ingest/intake/resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/log/log.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_ingest::intake";

// A source id as the store makes them: 36 characters of hexadecimal digits and hyphens.
bool looks_like_id(std::string_view text) {
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

core::Result<core::Source> load(const core::Db& db, std::string_view id) {
  auto found = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!found) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  return std::move(*found);
}
}  // namespace

core::Result<std::size_t> settle_interrupted_runs(const Jobs& jobs, const core::Db& db) {
  const fs::path folder = db.dir() / kRunningFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  const std::string own_prefix = jobs.run_id() + ".";
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // This process's records, finished or being written, belong to runs still going on.
    if (name.starts_with(own_prefix) || name.starts_with("." + own_prefix)) continue;
    stale.push_back(it->path());
  }
  std::set<std::string> marked;
  for (const fs::path& path : stale) {
    auto text = base::read_file(path);
    if (text && looks_like_id(*text) && !marked.contains(*text)) {
      QUILO_TRY_VOID(core::set_index_status(db, *text, core::IndexStatus::Failed, kInterruptedRead));
      QLOG_WARN("intake: source {} was being read when the program last ended; marked failed", *text);
      marked.insert(*text);
    }
    fs::remove(path, ec);
  }
  return marked.size();
}

core::Result<std::size_t> collect_pending_sources(Jobs& jobs, const core::Db& db,
                                                  const LibraryPass& library_pass) {
  // Before anything is resumed: a source that brought the last run down is not read again.
  QUILO_TRY_VOID(settle_interrupted_runs(jobs, db));

  if (library_pass) {
    try {
      rt::spawn_thread("quilo-lang-pass", 0, [library_pass, db] { library_pass(db); }).detach();
    } catch (const std::exception& e) {
      QLOG_WARN("intake: can't start the library's language pass: {}", e.what());
    }
  }

  std::set<std::string> text_kinds;
  for (const auto& [kind, steps] : jobs.registry().by_kind) {
    if (std::any_of(steps.begin(), steps.end(), [](const StepHandle& s) { return s->reads_text(); }))
      text_kinds.insert(kind);
  }
  for (const std::string& kind : text_kinds) {
    QUILO_TRY_VOID(db.with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY_VOID(
          c.execute("UPDATE sources SET index_status = 'pending', error = NULL\n"
                    "WHERE deleted_at IS NULL AND index_status = 'ready'\n"
                    "AND text_status = 'pending' AND kind = ?1",
                    kind));
      return {};
    }));
  }

  std::size_t started = 0;
  auto pending =
      QUILO_TRY(core::list_sources_where(db, "s.deleted_at IS NULL AND s.index_status = 'pending'"));
  std::reverse(pending.begin(), pending.end());
  for (const core::Source& source : pending) {
    if (source.index_status != "pending") continue;
    if (jobs.start_source(db, source, false, kPriorityBackground)) ++started;
  }

  if (!jobs.registry().common.empty()) {
    auto ids =
        QUILO_TRY(db.with_writer([](core::sql::Connection& c) -> core::Result<std::vector<std::string>> {
          auto stmt =
              QUILO_TRY(c.prepare("SELECT s.id FROM sources s\n"
                                  "WHERE s.deleted_at IS NULL AND s.index_status = 'ready'\n"
                                  "AND EXISTS (SELECT 1 FROM source_segments g WHERE g.source_id = s.id)\n"
                                  "AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.source_id = s.id)\n"
                                  "ORDER BY s.id"));
          std::vector<std::string> out;
          for (;;) {
            auto row = QUILO_TRY(stmt.step());
            if (!row) break;
            auto id = QUILO_TRY(stmt.get<std::string>(0));
            out.push_back(std::move(id));
          }
          return out;
        }));
    for (const std::string& id : ids) {
      auto source = QUILO_TRY(load(db, id));
      if (jobs.start_source(db, source, true, kPriorityBackground)) ++started;
    }
  }
  return started;
}

core::Result<core::Source> requeue_source(Jobs& jobs, const core::Db& db, std::string_view id) {
  QUILO_TRY_VOID(core::set_index_status(db, id, core::IndexStatus::Pending));
  auto source = QUILO_TRY(load(db, id));
  if (source.index_status == "pending") (void)jobs.start_source(db, source, false, kPriorityUser);
  return source;
}

core::Result<core::Source> retry_source_job(Jobs& jobs, const core::Db& db, std::string_view id) {
  jobs.cancel_source_job(id);
  return requeue_source(jobs, db, id);
}

}  // namespace quilo::ingest
