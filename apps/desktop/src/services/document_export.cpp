#include "services/document_export.hpp"

#include <algorithm>
#include <array>

#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/log/log.hpp"

namespace quilo::desktop {
namespace {

bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

bool is_reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

std::string_view strip_dots_and_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string safe_path_component(std::string_view text) {
  constexpr std::size_t kLongest = 120;
  constexpr std::string_view kForbidden = "\"*/:<>?\\|";
  std::string replaced;
  replaced.reserve(text.size());
  for (char32_t c : text::code_points(text)) {
    bool drop = c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
                (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos);
    text::append_utf8(replaced, drop ? U' ' : c);
  }
  std::string joined;
  for (std::string_view piece : text::split_white_space(replaced)) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::string result(strip_dots_and_spaces(joined));
  if (text::count_code_points(result) > kLongest)
    result = std::string(strip_dots_and_spaces(text::first_code_points(result, kLongest)));
  if (result.empty()) return "Untitled";
  if (is_reserved_device_name(std::string_view(result).substr(0, result.find('.')))) result += '_';
  return result;
}

std::string export_file_name(std::string_view title, std::string_view target_format) {
  std::string_view stem = title;
  for (std::string_view ext :
       {std::string_view(".docx"), std::string_view(".pdf"), std::string_view(".tex")}) {
    if (ends_with_ascii_nocase(title, ext)) {
      stem = title.substr(0, title.size() - ext.size());
      break;
    }
  }
  std::string name = safe_path_component(stem);
  name += '.';
  name += target_format;
  return name;
}

DocxToPdf docx_to_pdf_with(std::shared_ptr<const ingest::media::OfficeConverter> converter) {
  return [converter = std::move(converter)](std::string_view docx) -> core::Result<std::string> {
    constexpr std::string_view kLogTarget = "quilo_desktop_lib::export";
    auto pdf = ingest::media::convert_office_to_pdf(*converter, "docx", docx, {});
    if (pdf) return std::move(*pdf);
    if (pdf.error().messages.empty() && !pdf.error().cancelled)
      return std::unexpected(core::CoreError::invalid("no_pdf_maker"));
    QLOG_WARN("the .docx could not be made a PDF: {}", pdf.error().display());
    return std::unexpected(
        core::CoreError::invalid("This computer couldn't make the PDF. Save the .docx instead"));
  };
}

core::Result<void> export_document(const ExportRequest& request, const DocxToPdf& docx_to_pdf) {
  const std::string& source = request.source_format;
  const std::string& target = request.target_format;
  std::string converted;
  const std::string* bytes = nullptr;
  if (source == "pdf" && target == "pdf" && request.bytes.starts_with("%PDF-")) {
    bytes = &request.bytes;
  } else if (source == "docx" && target == "pdf") {
    if (!docx_to_pdf) return std::unexpected(core::CoreError::invalid("no_pdf_maker"));
    auto pdf = docx_to_pdf(request.bytes);
    if (!pdf) return std::unexpected(std::move(pdf).error());
    converted = std::move(*pdf);
    bytes = &converted;
  } else if (source == "docx" && target == "docx" && request.bytes.starts_with("PK")) {
    bytes = &request.bytes;
  } else if (source == target) {
    return std::unexpected(core::CoreError::invalid("this isn't a " + target + " file"));
  } else {
    return std::unexpected(core::CoreError::invalid("a " + source + " file can't be saved as " + target));
  }
  if (auto written = base::write_atomic(request.destination, *bytes); !written)
    return std::unexpected(core::CoreError::from_io(written.error()));
  return {};
}

}  // namespace quilo::desktop
