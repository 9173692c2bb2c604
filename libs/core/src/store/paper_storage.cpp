#include "quilo/core/store/paper_storage.hpp"

#include <filesystem>
#include <map>
#include <system_error>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/fingerprint.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/log/log.hpp"

namespace quilo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quilo_core::paper_storage";

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The extension of the path's last component: after its last ".", unless that "." is the
// first character.
std::string extension_of(std::string_view file_path) {
  std::string name = fs::path(std::string(file_path)).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower_ascii(name.substr(dot + 1));
}

// A stored relative path must stay below the library folder.
[[nodiscard]] std::optional<fs::path> in_library(const fs::path& library_dir, std::string_view file_path) {
  fs::path target = library_dir / fs::path(std::string(file_path));
  if (!base::is_within(library_dir, target)) return std::nullopt;
  return target;
}

[[nodiscard]] Result<std::vector<std::string>> found_paths(const Db& db, std::string_view status) {
  return db.read([&](Conn& conn) -> Result<std::vector<std::string>> {
    auto stmt = QUILO_TRY(conn.prepare(
        "SELECT path FROM found_files WHERE status = ?1 ORDER BY score DESC, modified_at DESC LIMIT 2000"));
    QUILO_TRY_VOID(stmt.bind(1, status));
    std::vector<std::string> out;
    while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(stmt.get<std::string>(0)));
    return out;
  });
}

}  // namespace

Result<PaperStorageSummary> paper_storage_summary(const Db& db) {
  auto storage = QUILO_TRY(db.read([](Conn& conn) { return get_paper_storage(conn); }));
  auto linked = QUILO_TRY(list_linked_sources(db));
  auto copied = QUILO_TRY(list_copied_sources(db));
  PaperStorageSummary out{storage == PaperStorage::Link ? "link" : "copy", {}};
  for (const auto& row : linked) {
    ++out.kept.linked;
    std::error_code ec;
    auto size = fs::file_size(row.link_path, ec);
    if (ec) ++out.kept.missing;
    else out.kept.linked_bytes += size;
  }
  for (const auto& row : copied) {
    auto path = in_library(db.dir(), row.file_path);
    if (!path) continue;
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (ec) continue;
    ++out.kept.copies;
    out.kept.copies_bytes += size;
  }
  return out;
}

Result<void> set_paper_storage(const Db& db, PaperStorage storage) {
  return put_setting(db, "paper_storage", storage == PaperStorage::Link ? "\"link\"" : "\"copy\"");
}

Result<StorageMoveResult> free_up_paper_storage(const Db& db) {
  std::vector<std::string> found = QUILO_TRY(found_paths(db, "added"));
  auto in_library_found = QUILO_TRY(found_paths(db, "in_library"));
  found.insert(found.end(), in_library_found.begin(), in_library_found.end());

  struct Candidate {
    std::string id;
    std::string file_path;
    std::string file_hash;
  };
  std::map<std::uint64_t, std::vector<Candidate>> by_size;
  for (const auto& row : QUILO_TRY(list_copied_sources(db))) {
    auto ext = extension_of(row.file_path);
    if (ext != "pdf" && ext != "txt" && ext != "md" && ext != "markdown") continue;
    auto path = in_library(db.dir(), row.file_path);
    if (!path) continue;
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (ec) continue;
    by_size[size].push_back({row.id, row.file_path, row.file_hash});
  }

  StorageMoveResult out;
  for (const auto& found_path : found) {
    std::error_code ec;
    auto size = fs::file_size(found_path, ec);
    if (ec) continue;
    auto slot = by_size.find(size);
    if (slot == by_size.end() || slot->second.empty()) continue;
    auto hashed = hash_file(found_path);
    if (!hashed) continue;
    auto& rows = slot->second;
    auto match = std::find_if(rows.begin(), rows.end(),
                              [&](const Candidate& c) { return c.file_hash == hashed->hex; });
    if (match == rows.end()) continue;
    Candidate copy = std::move(*match);
    rows.erase(match);
    if (found_path.empty())
      return std::unexpected(CoreError::from_io(std::make_error_code(std::errc::invalid_argument)));
    fs::path absolute = fs::absolute(found_path, ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
    QUILO_TRY_VOID(set_storage_mode(db, copy.id, FileLink{absolute, hashed->bytes}));
    // The person's file is the paper now; the copy goes, the rest of its folder stays.
    auto stored = in_library(db.dir(), copy.file_path);
    if (stored && fs::remove(*stored, ec) && !ec) {
      ++out.count;
      out.bytes += hashed->bytes;
    }
  }
  return out;
}

Result<StorageMoveResult> copy_in_linked_papers(const Db& db) {
  StorageMoveResult out;
  for (const auto& row : QUILO_TRY(list_linked_sources(db))) {
    std::error_code ec;
    auto length = fs::file_size(row.link_path, ec);
    if (ec) {
      ++out.skipped;
      continue;
    }
    auto copy_in = [&]() -> Result<void> {
      auto destination = in_library(db.dir(), row.file_path);
      if (!destination || !destination->has_parent_path() || destination->filename().empty())
        return std::unexpected(CoreError::invalid("no folder for " + row.file_path));
      fs::path folder = destination->parent_path();
      std::error_code made;
      fs::create_directories(folder, made);
      if (made) return std::unexpected(CoreError::from_io(made));
      fs::path temp = folder / ("." + destination->filename().string() + ".part");
      auto hash = copy_file_hashed(temp, row.link_path, folder, destination->filename().string());
      if (!hash) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(std::move(hash).error());
      }
      if (!row.file_hash || *row.file_hash != *hash) {
        auto stored = set_source_file_hash(db, row.id, *hash);
        // Another source holds this content already: this one keeps its old hash.
        if (!stored && stored.error().kind != CoreErrorKind::Conflict) return stored;
      }
      return set_storage_mode(db, row.id, std::nullopt);
    };
    if (auto done = copy_in(); !done) {
      QLOG_WARN("a linked paper couldn't be copied in: {}", done.error().display());
      ++out.skipped;
      continue;
    }
    ++out.count;
    out.bytes += length;
  }
  return out;
}

}  // namespace quilo::core
