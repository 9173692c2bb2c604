#pragma once
// An Office file's own text, for when no PDF can be made of it, and the storing of a PDF
// that was made.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::ingest::media {

// A Word document's text: one section per heading with text under it (anchored by the
// heading's place among the document's headings), after a section without heading for the
// text before the first one. Fails with Invalid "this Word file can't be read: {}".
[[nodiscard]] core::Result<std::vector<core::Segment>> read_docx_text(std::string_view bytes);

// A presentation's text, one entry per slide in slide order (a slide without text gives an
// empty text). Fails with Invalid "this PowerPoint file can't be read: {}".
[[nodiscard]] core::Result<std::vector<std::string>> read_pptx_text(std::string_view bytes);

// Marks the source's text as failed (a failure of that write is dropped) and gives the
// Unreadable error with the message.
core::CoreError fail_source(const core::Db& db, const core::Source& source, std::string message);

// Reads the text of a docx, pptx or ppsx file and stores it as the source's segments (with
// no figures and the text status "ok"); any other file, a file that does not read, and a
// deck without text fail the source with a sentence.
[[nodiscard]] core::Result<void> read_office_text(const core::Db& db, const core::Source& source,
                                                  std::string_view extension, std::string_view bytes);

// Writes the PDF made of an Office file beside it, named after its stem, points the
// source's file at it and records its hash when none is recorded.
[[nodiscard]] core::Result<void> store_converted_pdf(const core::Db& db, const core::Source& source,
                                                     const std::filesystem::path& office_file,
                                                     std::string_view pdf);

}  // namespace quilo::ingest::media
