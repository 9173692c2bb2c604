// Copies of documents the interface holds, the PDF maker check, printing and video
// thumbnails.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/source_commands/documents.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quilo_desktop_lib::documents";
// A Word document is made into a PDF within this time, or not at all.
constexpr auto kConversionLimit = std::chrono::minutes(3);

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : text::decode_utf8(path.native())) text::append_utf8(out, cp);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  auto tail = text.substr(text.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

// Writes beside the target, syncs, then moves over it: a reader sees the old file or the new.
[[nodiscard]] core::Result<void> replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + base::new_uuid_v7() + ".quilo-tmp");
  auto fail = [&](std::error_code ec) -> core::Result<void> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(core::CoreError::from_io(ec));
  };
  auto file = platform::File::open(temp, platform::File::Mode::CreateNew);
  if (!file) return std::unexpected(core::CoreError::from_io(file.error()));
  if (auto w = file->write_all(bytes); !w) return fail(w.error());
  if (auto s = file->sync(); !s) return fail(s.error());
  if (auto c = file->close(); !c) return fail(c.error());
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return fail(ec);
  platform::sync_folder(path.parent_path());
  return {};
}

[[nodiscard]] core::Result<std::vector<std::uint8_t>> make_pdf(std::span<const std::uint8_t> docx,
                                                               const ingest::media::LocalConverters& makers) {
  std::vector<std::shared_ptr<const ingest::media::LocalOfficeConverter>> usable;
  for (const auto& maker : makers)
    if (maker->handles(ingest::media::OfficeKind::Document) && maker->is_installed()) usable.push_back(maker);
  if (usable.empty()) return std::unexpected(core::CoreError::invalid("no_pdf_maker"));
  std::error_code ec;
  fs::path work = fs::temp_directory_path(ec) / ("quilo-copy-" + base::new_uuid_v7());
  if (ec || !fs::create_directories(work, ec))
    return std::unexpected(core::CoreError::from_io(ec ? ec : std::make_error_code(std::errc::io_error)));
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{work};
  fs::path input = work / "document.docx";
  QUILO_TRY_VOID(replace_file(input, docx));
  for (const auto& maker : usable) {
    fs::path out = work / ("made-by-" + std::to_string(&maker - usable.data()));
    fs::create_directories(out, ec);
    auto made = maker->convert(input, out, kConversionLimit, {}, [] { return false; });
    if (made && *made) {
      auto pdf = platform::read_regular_file(**made, std::uint64_t{1} << 31);
      if (pdf) return std::move(*pdf);
      QLOG_WARN("{} made a PDF that cannot be read: {}", maker->name(), pdf.error().message());
    } else if (!made) {
      QLOG_WARN("{} could not make the PDF: {}", maker->name(), made.error().display());
    }
  }
  return std::unexpected(
      core::CoreError::invalid("This computer couldn't make the PDF. Save the .docx instead"));
}

}  // namespace

core::Result<std::string> document_header(const ipc::RawBody& body, std::string_view name) {
  auto missing = [&] { return core::CoreError::invalid(fmt::format("missing {} header", name)); };
  for (const auto& [key, value] : body.headers) {
    if (key != name) continue;
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(missing());
      if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
        i += 2;
      } else {
        decoded += c;
      }
    }
    std::string text;
    for (char32_t cp : text::decode_utf8(decoded)) text::append_utf8(text, cp);
    return text;
  }
  return std::unexpected(missing());
}

core::Result<std::pair<std::string, std::string>> save_copy_filter(std::string_view to) {
  if (to == "pdf") return std::pair<std::string, std::string>{"PDF", "pdf"};
  if (to == "docx") return std::pair<std::string, std::string>{"Word document", "docx"};
  return std::unexpected(core::CoreError::invalid(fmt::format("can't save a copy as {}", to)));
}

std::string copy_file_name(std::string_view title, std::string_view extension) {
  for (std::string_view ending : {".docx", ".pdf", ".tex"}) {
    if (ends_with_ignoring_case(title, ending)) {
      title.remove_suffix(ending.size());
      break;
    }
  }
  return ingest::meta::safe_file_name(title, extension);
}

core::Result<void> write_document_copy(std::span<const std::uint8_t> bytes, std::string_view from,
                                       std::string_view to, const fs::path& path,
                                       const ingest::media::LocalConverters& makers) {
  auto starts_with = [&](std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  };
  if (from == to && (from == "pdf" || from == "docx")) {
    bool fits =
        from == "pdf" ? bytes.size() > 4 && starts_with("%PDF-") : bytes.size() > 1 && starts_with("PK");
    if (!fits) return std::unexpected(core::CoreError::invalid(fmt::format("this isn't a {} file", to)));
    return replace_file(path, bytes);
  }
  if (from == "docx" && to == "pdf") {
    auto pdf = QUILO_TRY(make_pdf(bytes, makers));
    return replace_file(path, pdf);
  }
  return std::unexpected(core::CoreError::invalid(fmt::format("a {} file can't be saved as {}", from, to)));
}

bool pdf_maker_available_in(const ingest::media::LocalConverters& makers) {
  for (const auto& maker : makers)
    if (maker->handles(ingest::media::OfficeKind::Document) && maker->is_installed()) return true;
  return false;
}

Reply<std::optional<std::string>> document_save_copy(AppPtr app, ipc::Payload body) {
  auto* raw = std::get_if<ipc::RawBody>(&body);
  auto refuse = [](core::CoreError e) {
    return std::unexpected(core::command_error_from_core(std::move(e)));
  };
  if (!raw) co_return refuse(core::CoreError::invalid("expected the document as a raw body"));
  auto title = document_header(*raw, "x-title");
  if (!title) co_return refuse(std::move(title).error());
  auto from = document_header(*raw, "x-from");
  if (!from) co_return refuse(std::move(from).error());
  auto to = document_header(*raw, "x-to");
  if (!to) co_return refuse(std::move(to).error());
  auto filter = save_copy_filter(*to);
  if (!filter) co_return refuse(std::move(filter).error());
  auto bytes = std::make_shared<ipc::Bytes>(std::move(raw->bytes));

  shell::DialogRequest request{shell::DialogRequest::Kind::Save,
                               "Save a copy",
                               {filter->first, filter->second},
                               {},
                               copy_file_name(*title, filter->second)};
  auto ask = [app, request] { return app->backend().dialog(request); };
  auto answer = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  if (!*answer) co_return std::optional<std::string>{};
  if (!(*answer)->is_string())
    co_return std::unexpected(ipc::CommandError::internal("URL is not a valid path"));
  fs::path target((*answer)->get<std::string>());

  auto write = [bytes, from = *from, to = *to, target] {
    return write_document_copy(*bytes, from, to, target, ingest::media::local_pdf_converter());
  };
  auto written = co_await app->runtime().spawn_blocking(std::move(write));
  if (!written) co_return std::unexpected(ipc::CommandError::internal(written.error().display()));
  if (!*written) co_return refuse(std::move(*written).error());
  co_return std::optional<std::string>(path_text(target));
}

Reply<void> print_page(AppPtr app, std::string window) {
  if (auto opened = app->backend().print(window); !opened)
    co_return std::unexpected(core::command_error_from_core(
        core::CoreError::invalid(fmt::format("couldn't open the print panel: {}", opened.error()))));
  co_return ipc::CmdResult<void>{};
}

Reply<bool> pdf_maker_available(AppPtr app) {
  // A fresh converter each time: a maker installed meanwhile shows in the next answer.
  auto check = [] { return pdf_maker_available_in(ingest::media::local_pdf_converter()); };
  auto answer = co_await app->runtime().spawn_blocking(std::move(check));
  co_return answer ? *answer : false;
}

Reply<ipc::Bytes> read_source_thumbnail(AppPtr app, StatePtr state, std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<ipc::Bytes> {
    auto source = QUILO_TRY(core::find_source_by(db, "s.id", id));
    if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
    fs::path path = db.dir() / "sources" / fs::path(source->id) / "thumbnail.jpg";
    // The id comes from the row: it must still name a folder below the library folder.
    std::error_code ec;
    if (!base::is_within(db.dir(), path) || !fs::is_regular_file(path, ec))
      return std::unexpected(core::CoreError::not_found(fmt::format("thumbnail for source {}", id)));
    auto bytes = base::read_file(path);
    if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
    return ipc::Bytes(bytes->begin(), bytes->end());
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::source_commands
