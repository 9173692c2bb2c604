#include "services/reference_export.hpp"

#include <fmt/format.h>

#include "quilo/base/text.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop {
namespace {

struct TypeNames {
  std::string_view type, ris, endnote_name;
  int endnote_number;
};
constexpr TypeNames kTypes[] = {
    {"article", "JOUR", "Journal Article", 17},
    {"book", "BOOK", "Book", 6},
    {"chapter", "CHAP", "Book Section", 5},
    {"conference", "CPAPER", "Conference Paper", 47},
    {"thesis", "THES", "Thesis", 32},
    {"report", "RPRT", "Report", 27},
    {"web", "ELEC", "Web Page", 12},
    {"video", "VIDEO", "Film or Broadcast", 21},
    {"misc", "GEN", "Generic", 13},
};

const TypeNames& type_names(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t;
  return kTypes[8];  // misc
}

std::string author_name(const CiteAuthor& a) { return a.given ? a.family + ", " + *a.given : a.family; }

// The value trimmed; none when absent or blank.
[[nodiscard]] std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string styled(std::string_view value) {
  std::string out = "<style face=\"normal\" font=\"default\" size=\"100%\">";
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  out += "</style>";
  return out;
}
}  // namespace

std::optional<ReferenceFormatInfo> reference_format(std::string_view name) {
  if (name == "bib") return ReferenceFormatInfo{ReferenceFormat::BibTeX, "references.bib", "BibTeX", "bib"};
  if (name == "ris") return ReferenceFormatInfo{ReferenceFormat::Ris, "references.ris", "RIS", "ris"};
  if (name == "xml" || name == "endnote")
    return ReferenceFormatInfo{ReferenceFormat::EndNoteXml, "references.xml", "EndNote XML", "xml"};
  return std::nullopt;
}

std::string ris_record(const ExportEntry& entry) {
  const CiteItem& item = entry.item;
  std::string out = fmt::format("TY  - {}\r\nID  - {}\r\n", type_names(item.type).ris, entry.cite_key);
  auto line = [&](std::string_view tag, const std::optional<std::string>& value) {
    auto v = present(value);
    if (!v) return;
    for (char& c : *v)
      if (c == '\r' || c == '\n') c = ' ';
    out += fmt::format("{}  - {}\r\n", tag, *v);
  };
  line("TI", item.title);
  for (const auto& a : item.authors) line("AU", author_name(a));
  if (item.year) line("PY", std::to_string(*item.year));
  line("T2", item.venue);
  line("VL", item.volume);
  line("IS", item.issue);
  if (auto pages = present(item.pages)) {
    // Split at the first hyphen-minus or en dash.
    std::size_t hyphen = pages->find('-');
    std::size_t en_dash = pages->find("\xE2\x80\x93");
    std::size_t cut = std::min(hyphen, en_dash);
    if (cut == std::string::npos) {
      line("SP", *pages);
    } else {
      line("SP", pages->substr(0, cut));
      line("EP", pages->substr(cut + (cut == en_dash ? 3 : 1)));
    }
  }
  line("PB", item.publisher);
  line("DO", item.doi);
  line("UR", item.url);
  line("AB", entry.abstract);
  out += "ER  - \r\n\r\n";
  return out;
}

std::string endnote_xml(std::span<const ExportEntry> entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml><records>\n";
  std::size_t n = 0;
  for (const auto& e : entries) {
    const CiteItem& item = e.item;
    const TypeNames& type = type_names(item.type);
    out += fmt::format("<record><rec-number>{}</rec-number><ref-type name=\"{}\">{}</ref-type>", ++n,
                       type.endnote_name, type.endnote_number);
    if (!item.authors.empty()) {
      out += "<contributors><authors>";
      for (const auto& a : item.authors) out += "<author>" + styled(author_name(a)) + "</author>";
      out += "</authors></contributors>";
    }
    out += "<titles><title>" + styled(item.title) + "</title>";
    if (item.venue) out += "<secondary-title>" + styled(*item.venue) + "</secondary-title>";
    out += "</titles>";
    auto simple = [&](std::string_view tag, const std::optional<std::string>& value) {
      if (auto v = present(value)) out += fmt::format("<{}>{}</{}>", tag, styled(*v), tag);
    };
    simple("pages", item.pages);
    simple("volume", item.volume);
    simple("number", item.issue);
    simple("publisher", item.publisher);
    simple("electronic-resource-num", item.doi);
    simple("abstract", e.abstract);
    simple("label", e.cite_key);
    if (item.year) out += "<dates><year>" + styled(std::to_string(*item.year)) + "</year></dates>";
    if (item.url) out += "<urls><related-urls><url>" + styled(*item.url) + "</url></related-urls></urls>";
    out += "</record>\n";
  }
  out += "</records></xml>\n";
  return out;
}

core::Result<std::string> build_reference_file(const core::Db& db, std::span<const std::string> ids,
                                               ReferenceFormat format, CitationServices& citations) {
  if (ids.empty()) return std::unexpected(core::CoreError::invalid("nothing to export"));
  auto keys = citations.assign_cite_keys(db, ids);
  if (!keys) return std::unexpected(std::move(keys).error());
  std::vector<ExportEntry> entries;
  for (std::size_t i = 0; i < ids.size() && i < keys->size(); ++i) {
    auto item = citations.cite_item(db, ids[i]);
    if (!item) return std::unexpected(std::move(item).error());
    auto metadata = core::get_source_metadata(db, ids[i]);
    if (!metadata) return std::unexpected(std::move(metadata).error());
    entries.push_back({std::move(*item), (*keys)[i], std::move(metadata->abstract)});
  }
  switch (format) {
    case ReferenceFormat::BibTeX: return citations.bibtex_file_text(entries);
    case ReferenceFormat::Ris: {
      std::string out;
      for (const auto& e : entries) out += ris_record(e);
      return out;
    }
    case ReferenceFormat::EndNoteXml: return endnote_xml(entries);
  }
  return std::string();
}

}  // namespace quilo::desktop
