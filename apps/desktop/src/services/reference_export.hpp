#pragma once
// Library sources as one citation file another reference manager or a LaTeX project reads:
// BibTeX, RIS or EndNote XML. The whole text is built from the library before the user is
// asked where to save it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"

namespace quilo::desktop {

struct CiteAuthor {
  std::string family;
  std::optional<std::string> given;
};

// A source's citation record as the citation module builds it.
struct CiteItem {
  std::string type;  // article, book, chapter, conference, thesis, report, web, video, misc
  std::string title;
  std::vector<CiteAuthor> authors;
  std::optional<std::string> venue, volume, issue, pages, publisher, doi, url;
  std::optional<std::int64_t> year;
};

struct ExportEntry {
  CiteItem item;
  std::string cite_key;
  std::optional<std::string> abstract;
};

enum class ReferenceFormat : std::uint8_t { BibTeX, Ris, EndNoteXml };
struct ReferenceFormatInfo {
  ReferenceFormat format;
  std::string_view file_name;    // offered in the save dialog
  std::string_view filter_name;  // the dialog's filter
  std::string_view extension;
};
// "bib", "ris", "xml" or "endnote", compared exactly.
[[nodiscard]] std::optional<ReferenceFormatInfo> reference_format(std::string_view name);

// What the export needs of the citation module.
class CitationServices {
 public:
  virtual ~CitationServices() = default;
  // One stable key per id, in order; new keys are stored.
  [[nodiscard]] virtual core::Result<std::vector<std::string>> assign_cite_keys(
      const core::Db& db, std::span<const std::string> ids) = 0;
  // The citation record of a live library source: NotFound for a missing or trashed
  // source, Invalid for the user's own draft or code.
  [[nodiscard]] virtual core::Result<CiteItem> cite_item(const core::Db& db, std::string_view id) = 0;
  // The BibTeX entries of the items under their keys, in order, joined by one line feed.
  [[nodiscard]] virtual std::string bibtex_file_text(std::span<const ExportEntry> entries) = 0;
};

// Registered by the citation module; without it no file can be built.
struct Citations {
  std::shared_ptr<CitationServices> services;
};

// One RIS record: type and id, then the present, non-blank fields trimmed and on one line,
// closed by the end-of-record line; lines end in CR LF.
std::string ris_record(const ExportEntry& entry);

// The EndNote XML document: one record a line, values escaped and wrapped in a style.
std::string endnote_xml(std::span<const ExportEntry> entries);

// The whole file: nothing for no ids; the first failure of a key, a source or its metadata
// stops the build, so nothing is half exported.
[[nodiscard]] core::Result<std::string> build_reference_file(const core::Db& db,
                                                             std::span<const std::string> ids,
                                                             ReferenceFormat format,
                                                             CitationServices& citations);

}  // namespace quilo::desktop
