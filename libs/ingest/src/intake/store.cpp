#include "quilo/ingest/intake/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/fingerprint.hpp"
#include "quilo/core/links.hpp"
#include "quilo/ingest/meta/neighbours.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> kPresentationExts{"pptx", "ppt", "pps", "ppsx", "odp"};
constexpr std::array<std::string_view, 4> kDocumentExts{"docx", "doc", "odt", "rtf"};
constexpr std::array<std::string_view, 3> kTextExts{"txt", "md", "markdown"};
constexpr std::string_view kCompoundFile{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
constexpr std::string_view kZip{"PK\x03\x04", 4};
constexpr std::array<std::string_view, 22> kDeviceNames{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::u32string ascii_upper(std::u32string text) {
  for (char32_t& c : text)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  return text;
}

bool has_pdf_signature(std::string_view head) {
  return head.substr(0, std::min<std::size_t>(head.size(), 1024)).find("%PDF-") != std::string_view::npos;
}

std::string_view signature_for(std::string_view ext) {
  if (ext == "doc" || ext == "ppt" || ext == "pps") return kCompoundFile;
  if (ext == "rtf") return "{\\rtf";
  return kZip;
}

bool is_text(std::string_view head) {
  if (head.find('\0') == std::string_view::npos) return true;
  return head.size() >= 2 && (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"));
}

void trim_white(std::u32string& s) {
  while (!s.empty() && text::is_white_space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && text::is_white_space(s[start])) ++start;
  s.erase(0, start);
}

void drop_trailing_dots_and_spaces(std::u32string& s) {
  while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

[[nodiscard]] core::Result<core::Source> load_by_id(const core::Db& db, std::string_view id) {
  auto found = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!found) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  return std::move(*found);
}

[[nodiscard]] core::Result<std::string> read_head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(
        core::CoreError::from_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                 fmt::format("can't open {}", path.string())));
  std::string head(kKindProbeBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad())
    return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::io_error),
                                                    fmt::format("can't read {}", path.string())));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// A single plain name: no separator, not "." or "..", not empty.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

core::Result<FileKind> source_kind_for_file(std::string_view name, std::string_view head) {
  const std::string lower = ascii_lower(name);
  if (has_pdf_signature(head)) return FileKind{"pdf", "pdf"};
  if (lower.ends_with(".pdf"))
    return std::unexpected(core::CoreError::invalid(fmt::format("{} is not a PDF", name)));
  const auto dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : lower.substr(dot + 1);
  const bool presentation = std::ranges::find(kPresentationExts, ext) != kPresentationExts.end();
  const bool document = !presentation && std::ranges::find(kDocumentExts, ext) != kDocumentExts.end();
  if (presentation || document) {
    if (head.starts_with(signature_for(ext))) return FileKind{presentation ? "slides" : "docx", ext};
    return std::unexpected(core::CoreError::invalid(
        fmt::format("{} is not {}", name, presentation ? "a presentation" : "a document")));
  }
  for (std::string_view entry : kTextExts) {
    if (!lower.ends_with(fmt::format(".{}", entry))) continue;
    if (is_text(head)) return FileKind{"text", std::string(entry)};
    return std::unexpected(core::CoreError::invalid(fmt::format("{} is not a text file", name)));
  }
  return std::unexpected(core::CoreError::invalid(fmt::format(
      "Quilo can't add {}: only PDF, Word, PowerPoint, OpenDocument, RTF, text (.txt) and Markdown "
      "(.md) files",
      name)));
}

std::string safe_file_name(std::string_view name, std::string_view ext) {
  std::u32string s = text::decode_utf8(name);
  if (auto cut = s.find_last_of(U"/\\"); cut != std::u32string::npos) s.erase(0, cut + 1);
  for (char32_t& c : s) {
    if (c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'|' || c < 0x20 ||
        (c >= 0x7F && c <= 0x9F))
      c = U'_';
  }
  trim_white(s);
  drop_trailing_dots_and_spaces(s);
  const std::u32string ending = ascii_upper(U"." + text::decode_utf8(ext));
  if (s.size() >= ending.size() && ascii_upper(s.substr(s.size() - ending.size())) == ending)
    s.erase(s.size() - ending.size());
  trim_white(s);
  s.erase(0, std::min(s.find_first_not_of(U'.'), s.size()));
  if (s.size() > 120) s.resize(120);
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return text::is_white_space(c); })) s = U"paper";
  const std::u32string upper = ascii_upper(s);
  if (std::ranges::any_of(kDeviceNames, [&](std::string_view d) { return upper == text::decode_utf8(d); }))
    s.insert(s.begin(), U'_');
  drop_trailing_dots_and_spaces(s);
  return fmt::format("{}.{}", to_utf8(s), ext);
}

SourcePaths new_source_file_path(const fs::path& library, std::string_view name, std::string_view ext) {
  SourcePaths paths;
  paths.id = base::new_uuid_v7();
  paths.folder = library / "sources" / paths.id;
  paths.stored_name = safe_file_name(name, ext);
  return paths;
}

core::Result<std::optional<AddedSource>> find_or_restore_by_hash(const core::Db& db, std::string_view hash) {
  auto found = QUILO_TRY(core::find_source_by(db, "s.file_hash", hash));
  if (!found) return std::optional<AddedSource>{};
  const bool restored = QUILO_TRY(core::restore_source(db, found->id));
  return std::optional<AddedSource>{AddedSource{std::move(*found), !restored}};
}

core::Result<AddedSource> insert_added_file(const core::Db& db, std::string_view name, std::string_view kind,
                                            const SourcePaths& paths, std::string_view hash) {
  const std::string file_path = fmt::format("sources/{}/{}", paths.id, paths.stored_name);
  const std::string title = meta::guess_title(name);
  auto inserted =
      core::insert_file_source(db, core::NewFileSource{paths.id, kind, title, file_path, hash, "import"});
  if (inserted) return AddedSource{QUILO_TRY(load_by_id(db, paths.id)), false};
  remove_folder(paths.folder);
  auto existing = QUILO_TRY(core::find_source_by(db, "s.file_hash", hash));
  if (existing && inserted.error().kind == core::CoreErrorKind::Conflict)
    return AddedSource{std::move(*existing), true};
  return std::unexpected(std::move(inserted).error());
}

core::Result<AddedSource> add_file_source(const core::Db& db, const fs::path& path) {
  const fs::path last = path.filename();
  if (last.empty())
    return std::unexpected(core::CoreError::invalid(fmt::format("{} has no file name", path.string())));
  const std::string name = text::to_valid_utf8(last.string());
  const std::string head = QUILO_TRY(read_head(path));
  const FileKind kind = QUILO_TRY(source_kind_for_file(name, head));
  const core::FileHash hash = QUILO_TRY(core::hash_file(path));
  if (auto found = QUILO_TRY(find_or_restore_by_hash(db, hash.hex))) return std::move(*found);

  const SourcePaths paths = new_source_file_path(db.dir(), name, kind.ext);
  std::error_code ec;
  fs::create_directories(paths.folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  auto copied = core::copy_file_hashed(paths.folder / fmt::format(".{}.part", paths.stored_name), path,
                                       paths.folder, paths.stored_name);
  if (!copied) {
    remove_folder(paths.folder);
    return std::unexpected(std::move(copied).error());
  }
  return insert_added_file(db, name, kind.kind, paths, *copied);
}

core::Result<AddedSource> add_imported_file_source(const core::Db& db, std::string_view name,
                                                   std::string_view bytes) {
  const FileKind kind = QUILO_TRY(source_kind_for_file(name, bytes));
  const std::string hash = base::to_hex(base::sha256(bytes));
  if (auto found = QUILO_TRY(find_or_restore_by_hash(db, hash))) return std::move(*found);
  const SourcePaths paths = new_source_file_path(db.dir(), name, kind.ext);
  QUILO_TRY_VOID(meta::write_source_file(paths.folder, paths.stored_name, bytes));
  return insert_added_file(db, name, kind.kind, paths, hash);
}

core::Result<AddedSource> add_link_source(const core::Db& db, std::string_view text,
                                          std::string_view origin) {
  const core::ClassifiedLink link = QUILO_TRY(core::classify_link(text));
  if (auto found = QUILO_TRY(core::find_source_by(db, "s.url_key", link.url_key))) {
    const bool restored = QUILO_TRY(core::restore_source(db, found->id));
    return AddedSource{std::move(*found), !restored};
  }
  const std::string id = base::new_uuid_v7();
  const std::string added_at = base::now_rfc3339();
  auto inserted = db.with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY_VOID(
        c.execute("INSERT INTO sources (id, kind, title, file_path, storage_mode, url, url_key, origin, "
                  "added_at)\n             VALUES (?1, ?2, ?3, ?4, 'copy', ?5, ?6, ?7, ?8)",
                  id, link.kind, link.title, nullptr, link.url, link.url_key, origin, added_at));
    return {};
  });
  if (inserted) return AddedSource{QUILO_TRY(load_by_id(db, id)), false};
  const core::CoreError& error = inserted.error();
  if (error.kind == core::CoreErrorKind::Database && error.is_constraint("UNIQUE")) {
    auto winner = QUILO_TRY(core::find_source_by(db, "s.url_key", link.url_key));
    if (winner) return AddedSource{std::move(*winner), true};
    return std::unexpected(core::CoreError::conflict(fmt::format("link {}", link.url_key)));
  }
  return std::unexpected(std::move(inserted).error());
}

core::Result<void> purge_source(const core::Db& db, std::string_view id) {
  auto file_path = QUILO_TRY(db.write([&](core::Tx& tx) -> core::Result<std::optional<std::string>> {
    auto stmt =
        QUILO_TRY(tx->prepare("SELECT file_path FROM sources\n"
                              "                 WHERE id = ?1 AND deleted_at IS NOT NULL AND kind NOT IN "
                              "('draft', 'code')"));
    QUILO_TRY_VOID(stmt.bind_all(id));
    const bool row = QUILO_TRY(stmt.step());
    if (!row) return std::unexpected(core::CoreError::not_found(fmt::format("removed source {}", id)));
    auto path = QUILO_TRY(stmt.get<std::optional<std::string>>(0));
    stmt.reset();
    QUILO_TRY_VOID(tx->execute("DELETE FROM reading_sessions WHERE source_id = ?1", id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM source_annotations WHERE source_id = ?1", id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM sources WHERE id = ?1", id));
    return path;
  }));
  // Files go only once the rows are gone, and only inside the library.
  if (file_path) {
    if (auto folder = stored_file_folder(*file_path, id)) {
      const fs::path target = db.dir() / fs::path(*folder);
      if (base::is_within(db.dir(), target)) remove_folder(target);
    }
  }
  remove_source_previews(db.dir(), id);
  return {};
}

std::optional<std::string> stored_file_folder(std::string_view file_path, std::string_view id) {
  if (file_path.empty() || id.empty()) return std::nullopt;
  // Both separators count: a path written on another system may use either.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= file_path.size(); ++i) {
    if (i == file_path.size() || file_path[i] == '/' || file_path[i] == '\\') {
      parts.push_back(file_path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return std::nullopt;
  parts.pop_back();  // the file's own name
  for (std::string_view part : parts) {
    if (!is_plain_name(part) || part.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (parts.back() != id) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

void remove_source_previews(const fs::path& library, std::string_view id) {
  if (!is_plain_name(id)) return;
  const fs::path folder = library / "sources" / fs::path(std::string(id));
  std::error_code ec;
  fs::remove(folder / "cover.jpg", ec);
  fs::remove_all(folder / "previews", ec);
  fs::remove(folder, ec);  // only when empty
}

core::Result<fs::path> find_upload_file(const fs::path& uploads, std::string_view upload_id) {
  const bool well_formed =
      upload_id.size() == 36 && std::all_of(upload_id.begin(), upload_id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!well_formed) return std::unexpected(core::CoreError::invalid("no such upload"));
  const auto missing = [&] {
    return std::unexpected(core::CoreError::not_found(fmt::format("upload {}", upload_id)));
  };
  std::error_code ec;
  fs::directory_iterator it(uploads / std::string(upload_id), ec);
  if (ec) return missing();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    return it->path();
  }
  return missing();
}

}  // namespace quilo::ingest
