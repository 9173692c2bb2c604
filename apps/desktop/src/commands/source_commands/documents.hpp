#pragma once
// Copies of documents the interface holds, the PDF maker check, printing and video
// thumbnails.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilo/core/error.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::desktop::cmd::source_commands {

// A header's first value percent-decoded and read as UTF-8 (ill-formed sequences as U+FFFD);
// Invalid "missing {name} header" when absent or not tabs and visible ASCII.
[[nodiscard]] core::Result<std::string> document_header(const ipc::RawBody& body, std::string_view name);
// The save filter's label and extension for "pdf" or "docx"; Invalid "can't save a copy as {}".
[[nodiscard]] core::Result<std::pair<std::string, std::string>> save_copy_filter(std::string_view to);
// The proposed name: the title without ".docx", ".pdf" or ".tex", made safe, with `extension`.
std::string copy_file_name(std::string_view title, std::string_view extension);
// Writes the document at `path` in the format `to`, converting a Word document to PDF with the
// first maker that can; the file at `path` is replaced whole, never left half written.
[[nodiscard]] core::Result<void> write_document_copy(std::span<const std::uint8_t> bytes,
                                                     std::string_view from, std::string_view to,
                                                     const std::filesystem::path& path,
                                                     const ingest::media::LocalConverters& makers);
// Whether one of the makers can make a PDF of a Word document here.
bool pdf_maker_available_in(const ingest::media::LocalConverters& makers);

}  // namespace quilo::desktop::cmd::source_commands
