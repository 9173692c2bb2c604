// Files that reach the library as uploaded pieces, by a path, or through the open dialog.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "commands/source_commands/uploads.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : text::decode_utf8(path.native())) text::append_utf8(out, cp);
  return out;
}

core::CoreError no_such_upload() { return core::CoreError::invalid("no such upload"); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appends to a file that must exist already; a missing file is not created.
[[nodiscard]] std::expected<void, std::error_code> append_existing(const fs::path& path,
                                                                   std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code failed;
  if (std::fseek(file, 0, SEEK_END) != 0) failed = std::error_code(errno, std::generic_category());
  std::size_t done = 0;
  while (!failed && done < bytes.size()) {
    std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, file);
    if (n == 0) {
      if (errno == EINTR) {
        std::clearerr(file);
        continue;
      }
      failed = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    done += n;
  }
  if (std::fclose(file) != 0 && !failed) failed = std::error_code(errno, std::generic_category());
  if (failed) return std::unexpected(failed);
  return {};
}

}  // namespace

fs::path uploads_dir(const fs::path& library_dir) { return library_dir / "tmp" / "uploads"; }

bool well_formed_upload_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

core::Result<fs::path> upload_file_path(const fs::path& area, std::string_view id) {
  if (!well_formed_upload_id(id)) return std::unexpected(no_such_upload());
  auto missing = [&] { return core::CoreError::not_found(fmt::format("upload {}", id)); };
  std::error_code ec;
  fs::directory_iterator it(area / fs::path(std::string(id)), ec);
  if (ec) return std::unexpected(missing());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code stat_ec;
    auto status = it->symlink_status(stat_ec);
    if (stat_ec) continue;
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    return it->path();
  }
  return std::unexpected(missing());
}

void discard_upload(const fs::path& area, std::string_view id) {
  if (!well_formed_upload_id(id)) return;
  std::error_code ec;
  fs::remove_all(area / fs::path(std::string(id)), ec);
}

std::string clean_upload_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string cleaned;
  for (char32_t cp : text::decode_utf8(name)) {
    bool forbidden = cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '|' || cp == '?' ||
                     cp == '*' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    text::append_utf8(cleaned, forbidden ? U'_' : cp);
  }
  std::string trimmed(text::trim_white_space(cleaned));
  auto first = trimmed.find_first_not_of('.');
  trimmed = first == std::string::npos ? std::string() : trimmed.substr(first);
  return trimmed.empty() ? std::string("file") : trimmed;
}

void sweep_stale_uploads(const fs::path& area, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(area, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = path_text(it->path().filename());
    std::error_code time_ec;
    fs::file_time_type touched;
    if (auto file = upload_file_path(area, name)) {
      touched = fs::last_write_time(*file, time_ec);
      if (time_ec) continue;
    } else {
      touched = it->last_write_time(time_ec);
      if (time_ec) continue;
    }
    if (now >= touched && now - touched > std::chrono::seconds(3600)) {
      std::error_code removed;
      fs::remove_all(it->path(), removed);
    }
  }
}

std::optional<std::string> upload_header(const ipc::RawBody& body, std::string_view name) {
  for (const auto& [key, value] : body.headers) {
    if (!equal_ignoring_case(key, name)) continue;
    for (char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

core::Result<std::uint64_t> write_upload_piece(const fs::path& library_dir, std::string_view id,
                                               std::uint64_t offset, std::span<const std::uint8_t> piece) {
  // Every check comes before the first write, so a refused piece leaves the file as it was.
  if (piece.size() > kMaxUploadPiece)
    return std::unexpected(core::CoreError::invalid("upload piece too large"));
  auto file = QUILO_TRY(upload_file_path(uploads_dir(library_dir), id));
  std::error_code ec;
  auto length = fs::file_size(file, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  if (length != offset)
    return std::unexpected(
        core::CoreError::invalid(fmt::format("upload piece at {}, the file ends at {}", offset, length)));
  if (auto written = append_existing(file, piece); !written)
    return std::unexpected(core::CoreError::from_io(written.error()));
  return offset + piece.size();
}

Reply<std::string> upload_begin(AppPtr app, StatePtr state, std::string name) {
  auto work = [name = std::move(name)](core::Db& db) -> core::Result<std::string> {
    auto area = uploads_dir(db.dir());
    sweep_stale_uploads(area, fs::file_time_type::clock::now());
    std::string id = base::new_uuid_v7();
    std::error_code ec;
    fs::create_directories(area / id, ec);
    if (ec) return std::unexpected(core::CoreError::from_io(ec));
    if (auto made = base::write_atomic(area / id / clean_upload_name(name), ""); !made)
      return std::unexpected(core::CoreError::from_io(made.error()));
    return id;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<std::uint64_t> upload_chunk(AppPtr app, StatePtr state, ipc::Payload body) {
  auto refuse = [](std::string text) {
    return std::unexpected(core::command_error_from_core(core::CoreError::invalid(std::move(text))));
  };
  auto* raw = std::get_if<ipc::RawBody>(&body);
  if (!raw) co_return refuse("expected the piece as a raw body");
  auto id = upload_header(*raw, "x-upload-id");
  auto offset_text = id ? upload_header(*raw, "x-offset") : std::nullopt;
  if (!id || !offset_text) co_return refuse("missing upload header");
  auto offset = text::parse_plain_u64(*offset_text);
  if (!offset) co_return refuse("bad x-offset");
  // The piece is written off the asynchronous workers like every other file write.
  auto work = [id = std::move(*id), offset = *offset, piece = std::move(raw->bytes)](core::Db& db) {
    return write_upload_piece(db.dir(), id, offset, piece);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<AddedSource> upload_finish(AppPtr app, StatePtr state, ServicesPtr services, std::string id) {
  auto work = [services = std::move(services),
               id = std::move(id)](core::Db& db) -> core::Result<AddedSource> {
    auto area = uploads_dir(db.dir());
    auto file = QUILO_TRY(upload_file_path(area, id));
    auto added = add_stored_file(db, *services, file);
    // Finished either way: a refused file cannot be finished again.
    discard_upload(area, id);
    return added;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> upload_cancel(AppPtr app, StatePtr state, std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<void> {
    discard_upload(uploads_dir(db.dir()), id);
    return {};
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<AddedSource> import_source_path(AppPtr app, StatePtr state, ServicesPtr services, std::string path) {
  auto work = [services = std::move(services), path = std::move(path)](core::Db& db) {
    return add_stored_file(db, *services, fs::path(path));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

std::vector<PickedFile> picked_files(const std::vector<fs::path>& paths) {
  std::vector<PickedFile> out;
  for (const auto& path : paths) {
    PickedFile picked;
    picked.path = path_text(path);
    picked.name = path.has_filename() ? path_text(path.filename()) : std::string();
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    picked.size = ec ? 0 : size;
    out.push_back(std::move(picked));
  }
  return out;
}

Reply<std::vector<PickedFile>> pick_source_files(AppPtr app) {
  auto ask = [app] {
    shell::DialogRequest request{shell::DialogRequest::Kind::OpenFiles,
                                 "Add to your library",
                                 {"Documents", "pdf", "docx", "doc", "odt", "rtf", "pptx", "ppt", "pps",
                                  "ppsx", "odp", "txt", "md", "markdown"}};
    return app->backend().dialog(request);
  };
  auto answer = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  std::vector<fs::path> paths;
  if (const auto& chosen = *answer) {
    if (chosen->is_string()) paths.emplace_back(chosen->get<std::string>());
    if (chosen->is_array())
      for (const auto& item : *chosen)
        if (item.is_string()) paths.emplace_back(item.get<std::string>());
  }
  co_return picked_files(paths);
}

}  // namespace quilo::desktop::cmd::source_commands
