#pragma once
// Saving a copy of a finished document (PDF or .docx) where the user chose: the default
// file name offered in the save dialog, and the blocking step that checks or converts the
// bytes and writes the file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quilo/core/error.hpp"

namespace quilo::ingest::media {
class OfficeConverter;
}

namespace quilo::desktop {

// A file or folder name made from a title: no character a file name may not hold, white
// space folded, no dots or spaces at the ends, at most 120 characters, "Untitled" when
// nothing is left, and "_" after a device name that Windows reserves (so a file made here
// copies to any system).
std::string safe_path_component(std::string_view text);

// The title without one trailing ".docx", ".pdf" or ".tex" (any letter case), made safe,
// then "." and the target format.
std::string export_file_name(std::string_view title, std::string_view target_format);

// Converts .docx bytes to PDF bytes, or fails with its own Invalid error.
using DocxToPdf = std::function<core::Result<std::string>(std::string_view docx)>;

// The conversion through the Office converters: "no_pdf_maker" when none could be tried,
// else (the converters' errors logged) "This computer couldn't make the PDF. Save the .docx
// instead".
DocxToPdf docx_to_pdf_with(std::shared_ptr<const ingest::media::OfficeConverter> converter);

struct ExportRequest {
  std::string bytes;
  std::string source_format;  // "pdf", "docx", ...
  std::string target_format;
  std::filesystem::path destination;
};

// Writes the document through a temporary file: a PDF as it is when it looks like one, a
// .docx as it is when it looks like one, a .docx converted for a PDF target; every other
// request is Invalid and writes nothing.
[[nodiscard]] core::Result<void> export_document(const ExportRequest& request, const DocxToPdf& docx_to_pdf);

}  // namespace quilo::desktop
