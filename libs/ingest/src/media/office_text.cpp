// Word and PowerPoint packages are ZIP archives of XML parts: libzip opens them from memory
// and pugixml reads the parts. Every part is read with a size cap, so a small archive that
// unpacks to gigabytes fails instead of filling memory.
#include "quilo/ingest/media/office_text.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest::media {
namespace fs = std::filesystem;
namespace {

// The largest part read: far beyond any real document's text.
constexpr zip_uint64_t kMaxPart = 64ull << 20;
constexpr std::size_t kMaxSlides = 10000;

class Package {
 public:
  static std::expected<Package, std::string> open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return std::unexpected(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      zip_source_free(source);
      return std::unexpected(text);
    }
    zip_error_fini(&error);
    return Package(archive);
  }

  // A part's bytes; none when the archive has no such part.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> part(const std::string& name) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive_.get(), name.c_str(), 0, &stat) != 0) return std::optional<std::string>();
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size > kMaxPart)
      return std::unexpected(fmt::format("{} is too large", name));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive_.get(), name.c_str(), 0),
                                                            zip_fclose);
    if (!file)
      return std::unexpected(fmt::format("{} can't be opened: {}", name, zip_strerror(archive_.get())));
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    zip_int64_t got = zip_fread(file.get(), bytes.data(), stat.size);
    if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size)
      return std::unexpected(fmt::format("{} can't be read: {}", name, zip_file_strerror(file.get())));
    return std::optional<std::string>(std::move(bytes));
  }

 private:
  explicit Package(zip_t* archive) : archive_(archive, zip_discard) {}
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive_;
};

[[nodiscard]] std::expected<pugi::xml_document, std::string> parse_part(const Package& package,
                                                                        const std::string& name,
                                                                        bool required) {
  auto bytes = package.part(name);
  if (!bytes) return std::unexpected(bytes.error());
  pugi::xml_document doc;
  if (!*bytes) {
    if (required) return std::unexpected(fmt::format("it has no {}", name));
    return doc;
  }
  pugi::xml_parse_result parsed = doc.load_buffer((*bytes)->data(), (*bytes)->size(), pugi::parse_default);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", name, parsed.description()));
  return doc;
}

// The local part of an element's name ("w:t" gives "t").
std::string_view local(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view attribute(const pugi::xml_node& node, std::string_view wanted) {
  for (const auto& a : node.attributes()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == wanted) return a.value();
  }
  return {};
}

// The relationship id of a slide entry ("r:id"), not its number ("id").
std::string_view relationship_id(const pugi::xml_node& node) {
  for (const auto& a : node.attributes()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == "id") return a.value();
  }
  return {};
}

// The text of a Word paragraph: its runs' text, tabs and breaks, in document order.
std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  // An explicit stack: nesting in a hostile document never deepens the call stack.
  std::vector<pugi::xml_node> stack;
  for (auto child = paragraph.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    std::string_view name = local(node);
    if (name == "t") out += node.text().get();
    else if (name == "tab") out += '\t';
    else if (name == "br" || name == "cr") out += '\n';
    else if (name == "p") continue;  // a paragraph inside (a text box) is read on its own
    else
      for (auto child = node.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
  }
  return out;
}

struct WordParagraph {
  std::string text;
  bool heading = false;
};

// Headings by their style's name ("heading 1", "Title"), whatever the style's id in the
// document's language, or by an outline level of their own.
std::vector<WordParagraph> word_paragraphs(const pugi::xml_document& document,
                                           const pugi::xml_document& styles) {
  std::map<std::string, bool> heading_styles;
  for (const auto& style : styles.document_element().children()) {
    if (local(style) != "style") continue;
    std::string name;
    for (const auto& child : style.children())
      if (local(child) == "name") name = attribute(child, "val");
    std::string lower = text::to_lower(name);
    heading_styles[std::string(attribute(style, "styleId"))] =
        lower.starts_with("heading") || lower == "title";
  }
  std::vector<WordParagraph> out;
  std::vector<pugi::xml_node> stack;
  auto root = document.document_element();
  for (auto child = root.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    if (local(node) != "p") {
      for (auto child = node.last_child(); child; child = child.previous_sibling()) stack.push_back(child);
      continue;
    }
    WordParagraph p;
    for (const auto& props : node.children()) {
      if (local(props) != "pPr") continue;
      for (const auto& prop : props.children()) {
        if (local(prop) == "pStyle") {
          std::string id(attribute(prop, "val"));
          auto it = heading_styles.find(id);
          std::string lower = text::to_lower(id);
          p.heading =
              p.heading ||
              (it != heading_styles.end() ? it->second : lower.starts_with("heading") || lower == "title");
        } else if (local(prop) == "outlineLvl") {
          p.heading = true;
        }
      }
    }
    p.text = paragraph_text(node);
    out.push_back(std::move(p));
  }
  return out;
}

void push_section_segment(std::vector<core::Segment>& segments,
                          const std::optional<std::pair<unsigned, std::string>>& heading,
                          std::vector<std::string>& pending) {
  std::string joined;
  for (std::size_t i = 0; i < pending.size(); ++i) joined += (i ? "\n" : "") + pending[i];
  pending.clear();
  std::string text(text::trim_white_space(joined));
  if (text.empty()) return;
  core::Segment s;
  s.kind = core::SegmentKind::Section;
  if (heading) {
    s.heading = heading->second;
    s.anchor = std::to_string(heading->first);
  }
  s.text = std::move(text);
  segments.push_back(std::move(s));
}

// The file name of the PDF made of an Office file with this stem: what cannot stand in a
// file name on any system becomes "_".
std::string pdf_name(std::string stem) {
  for (char& c : stem) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("\"*:<>?|/\\").find(c) != std::string_view::npos) c = '_';
  }
  std::string_view t = text::trim_white_space(stem);
  while (t.starts_with('.')) t.remove_prefix(1);
  return (t.empty() ? std::string("document") : std::string(t)) + ".pdf";
}

}  // namespace

core::Result<std::vector<core::Segment>> read_docx_text(std::string_view bytes) {
  auto fail = [](const std::string& detail) {
    return core::CoreError::invalid("this Word file can't be read: " + detail);
  };
  auto package = Package::open(bytes);
  if (!package) return std::unexpected(fail(package.error()));
  auto document = parse_part(*package, "word/document.xml", true);
  if (!document) return std::unexpected(fail(document.error()));
  auto styles = parse_part(*package, "word/styles.xml", false);
  if (!styles) return std::unexpected(fail(styles.error()));

  std::vector<core::Segment> segments;
  std::optional<std::pair<unsigned, std::string>> heading;
  std::vector<std::string> pending;
  unsigned headings = 0;
  for (auto& p : word_paragraphs(*document, *styles)) {
    if (text::is_blank(p.text)) continue;
    if (!p.heading) {
      pending.push_back(std::move(p.text));
      continue;
    }
    push_section_segment(segments, heading, pending);
    heading = std::pair{headings++, std::string(text::trim_white_space(p.text))};
  }
  push_section_segment(segments, heading, pending);
  return segments;
}

core::Result<std::vector<std::string>> read_pptx_text(std::string_view bytes) {
  auto fail = [](const std::string& detail) {
    return core::CoreError::invalid("this PowerPoint file can't be read: " + detail);
  };
  auto package = Package::open(bytes);
  if (!package) return std::unexpected(fail(package.error()));
  auto presentation = parse_part(*package, "ppt/presentation.xml", true);
  if (!presentation) return std::unexpected(fail(presentation.error()));
  auto relations = parse_part(*package, "ppt/_rels/presentation.xml.rels", true);
  if (!relations) return std::unexpected(fail(relations.error()));
  std::map<std::string, std::string> targets;
  for (const auto& r : relations->document_element().children())
    targets[std::string(attribute(r, "Id"))] = std::string(attribute(r, "Target"));

  std::vector<std::string> slides;
  for (const auto& list : presentation->document_element().children()) {
    if (local(list) != "sldIdLst") continue;
    for (const auto& slide : list.children()) {
      if (slides.size() >= kMaxSlides) return std::unexpected(fail("it has too many slides"));
      auto target = targets.find(std::string(relationship_id(slide)));
      if (target == targets.end()) return std::unexpected(fail("a slide has no part"));
      std::string path = target->second;
      path = path.starts_with('/') ? path.substr(1) : "ppt/" + path;
      auto doc = parse_part(*package, path, true);
      if (!doc) return std::unexpected(fail(doc.error()));
      std::vector<std::string> paragraphs;
      std::vector<pugi::xml_node> stack{doc->document_element()};
      while (!stack.empty()) {
        pugi::xml_node node = stack.back();
        stack.pop_back();
        if (local(node) == "p") {
          std::string line;
          std::vector<pugi::xml_node> inner;
          for (auto c = node.last_child(); c; c = c.previous_sibling()) inner.push_back(c);
          while (!inner.empty()) {
            pugi::xml_node n = inner.back();
            inner.pop_back();
            if (local(n) == "t") line += n.text().get();
            else if (local(n) == "br") line += '\n';
            else
              for (auto c = n.last_child(); c; c = c.previous_sibling()) inner.push_back(c);
          }
          if (!text::is_blank(line)) paragraphs.emplace_back(text::trim_white_space(line));
          continue;
        }
        for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
      }
      std::string text;
      for (std::size_t i = 0; i < paragraphs.size(); ++i) text += (i ? "\n" : "") + paragraphs[i];
      slides.push_back(std::move(text));
    }
  }
  return slides;
}

core::CoreError fail_source(const core::Db& db, const core::Source& source, std::string message) {
  core::SourceFieldUpdate update;
  update.text_status = "failed";
  (void)core::update_source_fields(db, source.id, update);
  return core::CoreError::unreadable(std::move(message));
}

core::Result<void> read_office_text(const core::Db& db, const core::Source& source,
                                    std::string_view extension, std::string_view bytes) {
  const std::string name = text::is_blank(source.title) ? std::string("this file") : source.title;
  const std::string cannot = fmt::format(
      "Couldn't convert {} to PDF. Retry when you're online, or export it as PDF and add that.", name);
  std::vector<core::Segment> segments;
  if (extension == "docx") {
    auto read = read_docx_text(bytes);
    if (!read) return std::unexpected(fail_source(db, source, cannot));
    segments = std::move(*read);
  } else if (extension == "pptx" || extension == "ppsx") {
    auto slides = read_pptx_text(bytes);
    if (!slides) return std::unexpected(fail_source(db, source, cannot));
    for (std::size_t i = 0; i < slides->size(); ++i) {
      if (text::is_blank((*slides)[i])) continue;
      core::Segment s;
      s.kind = core::SegmentKind::Page;
      s.page = static_cast<std::int64_t>(i + 1);
      s.text = std::move((*slides)[i]);
      segments.push_back(std::move(s));
    }
    if (segments.empty())
      return std::unexpected(fail_source(
          db, source,
          fmt::format(
              "{} has no text Quilo can read, and couldn't be made into a PDF. Retry when you're online, or "
              "export it as PDF and add that.",
              name)));
  } else {
    return std::unexpected(fail_source(db, source, cannot));
  }
  core::SourceFieldUpdate update;
  update.text_status = "ok";
  return db.write([&](core::Tx& tx) -> core::Result<void> {
    QUILO_TRY_VOID(core::replace_segments(tx, source.id, segments));
    QUILO_TRY_VOID(core::replace_figures(tx, source.id, {}));
    return core::update_source_fields(tx, source.id, update);
  });
}

core::Result<void> store_converted_pdf(const core::Db& db, const core::Source& source,
                                       const fs::path& office_file, std::string_view pdf) {
  const fs::path folder = office_file.parent_path();
  if (folder.empty()) return std::unexpected(core::CoreError::not_found("folder of source " + source.id));
  const std::string name = pdf_name(office_file.stem().string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  const fs::path part = folder / ("." + name + ".part");
  {
    auto file = platform::File::open(part, platform::File::Mode::CreateOrTruncate);
    if (!file) return std::unexpected(core::CoreError::from_io(file.error()));
    if (auto w = file->write_all(pdf); !w) return std::unexpected(core::CoreError::from_io(w.error()));
    if (auto c = file->close(); !c) return std::unexpected(core::CoreError::from_io(c.error()));
  }
  fs::rename(part, folder / name, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));

  // Stored paths are relative to the library folder when the file lies inside it.
  const fs::path target = folder / name;
  core::SourceFieldUpdate update;
  update.file_path = base::is_within(db.dir(), target) ? fs::relative(target, db.dir(), ec).generic_string()
                                                       : target.string();
  const std::string hash = base::to_hex(base::sha256(pdf));
  return db.write([&](core::Tx& tx) -> core::Result<void> {
    QUILO_TRY_VOID(core::update_source_fields(tx, source.id, update));
    return core::set_source_pdf_hash(tx, source.id, hash);
  });
}

}  // namespace quilo::ingest::media
