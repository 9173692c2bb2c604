// Exporting a source with its notes into a folder the person picks.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/source_commands/export.hpp"

#include <fmt/format.h>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/annotations.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : text::decode_utf8(path.native())) text::append_utf8(out, cp);
  return out;
}

bool is_device_name(std::string_view stem) {
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

[[nodiscard]] std::expected<void, std::error_code> write_text(const fs::path& path, std::string_view text) {
  auto file = platform::File::open(path, platform::File::Mode::CreateOrTruncate);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(text); !w) return w;
  if (auto s = file->sync(); !s) return s;
  return file->close();
}

[[nodiscard]] std::expected<void, std::error_code> copy_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace

std::string export_file_stem(std::string_view title) {
  std::string collapsed = text::collapse_white_space(title);
  std::string replaced;
  std::size_t count = 0;
  for (char32_t cp : text::decode_utf8(collapsed)) {
    if (count == 100) break;
    bool forbidden = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' ||
                     cp == '?' || cp == '\\' || cp == '|' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    text::append_utf8(replaced, forbidden ? U'_' : cp);
    ++count;
  }
  std::string_view stem = text::trim_white_space(replaced);
  while (!stem.empty() && (stem.front() == '.' || stem.front() == ' ')) stem.remove_prefix(1);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  if (stem.empty()) return "source";
  if (is_device_name(stem)) return "_" + std::string(stem);
  return std::string(stem);
}

fs::path numbered_file_name(const fs::path& folder, std::string_view stem, std::string_view extension) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
  };
  fs::path first = folder / (std::string(stem) + std::string(extension));
  if (!taken(first)) return first;
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    if (!taken(candidate)) return candidate;
  }
}

fs::path part_file_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".part");
}

std::expected<fs::path, std::error_code> write_numbered_file(
    const fs::path& folder, std::string_view stem, std::string_view extension,
    const std::function<std::expected<void, std::error_code>(const fs::path&)>& fill) {
  fs::path target = numbered_file_name(folder, stem, extension);
  fs::path part = part_file_path(target);
  auto drop_part = [&] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };
  if (auto filled = fill(part); !filled) {
    drop_part();
    return std::unexpected(filled.error());
  }
  // A hard link publishes the file only under a name that is still free, so a file that
  // appeared there meanwhile is never replaced; the next free name is taken instead.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::error_code ec;
    fs::create_hard_link(part, target, ec);
    if (!ec) {
      drop_part();
      platform::sync_folder(folder);
      return target;
    }
    if (ec == std::errc::file_exists) {
      target = numbered_file_name(folder, stem, extension);
      continue;
    }
    // A file system without hard links: move it, checking the name once more just before.
    if (fs::exists(target, ec)) {
      target = numbered_file_name(folder, stem, extension);
      continue;
    }
    fs::rename(part, target, ec);
    if (ec) {
      drop_part();
      return std::unexpected(ec);
    }
    platform::sync_folder(folder);
    return target;
  }
  drop_part();
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

namespace {

[[nodiscard]] core::Result<SourceExport> export_into(core::Db& db, const fs::path& folder,
                                                     const std::string& id) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(core::CoreError::not_found(fmt::format("folder {}", path_text(folder))));
  auto source = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  auto details = QUILO_TRY(core::get_source_metadata(db, id));
  std::string stem = export_file_stem(source->title);

  SourceExport out;
  std::optional<fs::path> copied;
  // A failure after the copy takes the copy away again: a failed export leaves nothing.
  auto undo_copy = [&] {
    if (!copied) return;
    std::error_code ignored;
    fs::remove(*copied, ignored);
  };
  auto file = core::source_file_path(db, id);
  if (file && *file && fs::is_regular_file(**file, ec)) {
    std::string name = (*file)->filename().string();
    auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    auto written = write_numbered_file(folder, stem, extension,
                                       [&](const fs::path& part) { return copy_into(**file, part); });
    if (!written) return std::unexpected(core::CoreError::from_io(written.error()));
    copied = *written;
    out.file = path_text(*written);
  }
  auto annotations = core::load_annotations(db, id);
  if (!annotations) {
    undo_copy();
    return std::unexpected(std::move(annotations).error());
  }
  std::string notes = core::annotations_to_markdown(*source, details, *annotations, base::now_utc());
  auto written = write_numbered_file(folder, stem + " - notes", ".md",
                                     [&](const fs::path& part) { return write_text(part, notes); });
  if (!written) {
    undo_copy();
    return std::unexpected(core::CoreError::from_io(written.error()));
  }
  out.notes = path_text(*written);
  return out;
}

}  // namespace

Reply<std::optional<SourceExport>> export_source(AppPtr app, StatePtr state, std::string id) {
  auto ask = [app] {
    return app->backend().dialog(
        shell::DialogRequest{shell::DialogRequest::Kind::Folder, "Export with notes", {}});
  };
  auto answer = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  if (!*answer) co_return std::optional<SourceExport>{};
  const Json& chosen = **answer;
  if (!chosen.is_string()) co_return std::unexpected(ipc::CommandError::internal("URL is not a valid path"));
  fs::path folder(chosen.get<std::string>());
  auto work = [folder, id = std::move(id)](core::Db& db) -> core::Result<std::optional<SourceExport>> {
    return QUILO_TRY(export_into(db, folder, id));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::source_commands
