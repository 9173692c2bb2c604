// The single entry of the inspector: pages and version from the page reading, then the
// structure through the object model, or through the tolerant reader when the model
// cannot serve. Structure problems never fail the entry; they leave at most one note.

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "tarvel/codecs/stream_decode.hpp"
#include "tarvel/document.hpp"
#include "tarvel/inspect/readers.hpp"
#include "tarvel/inspect/report.hpp"

namespace tarvel {

std::string InspectError::text() const {
  switch (kind_) {
    case Kind::Unreadable: return fmt::format("the file is not a readable PDF: {}", message_);
    case Kind::NeedsPassword: return "the document is protected by a password";
    case Kind::WrongPassword: return "the password is incorrect";
    case Kind::Other: break;
  }
  return message_;
}

namespace inspect {
namespace {

// Objects of an opened document. The strict form serves only the objects the document
// lists and raises `load_failed` when one of them cannot be loaded; the tolerant form asks
// the loader for any number and never raises it.
class ModelSource final : public DocumentSource {
 public:
  ModelSource(const Document& doc, std::vector<std::uint32_t> table, bool strict)
      : doc_(doc), trailer_(doc.trailer), table_(std::move(table)), strict_(strict) {}

  const Dictionary& trailer() const override { return trailer_; }

  SharedObject object(ObjectId id) override {
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    if (strict_ && !std::binary_search(table_.begin(), table_.end(), id.number)) return nullptr;
    if (auto entry = lookup_xref_entry(doc_, id.number)) {
      if (entry->is_free()) return nullptr;
      std::uint16_t generation = entry->is_compressed() ? 0 : entry->generation;
      if (generation != id.generation) return nullptr;
    }
    auto loaded = get_object(doc_, id);
    if (!loaded || !*loaded) {
      if (strict_) load_failed = true;
      return nullptr;
    }
    cache_.emplace(id, *loaded);
    return *loaded;
  }

  bool is_encrypted() const override { return trailer_.contains("Encrypt") || doc_.security != nullptr; }

  std::optional<Bytes> decode_stream(const Stream& stream, std::uint64_t limit) override {
    auto decoded = decode_document_stream(doc_, stream, limit);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  bool load_failed = false;

 private:
  const Document& doc_;
  Dictionary trailer_;
  std::vector<std::uint32_t> table_;
  bool strict_;
  RefMap<SharedObject> cache_;
};

struct PageGeometry {
  Rect4 media{0, 0, 612, 792};
  Rect4 crop{0, 0, 612, 792};
  bool has_crop = false;
  int rotate = 0;
  float user_unit = 1;
};

[[nodiscard]] std::optional<float> finite_number_in(DocumentSource& src, const Dictionary& dict,
                                                    std::string_view key) {
  Resolved value = src.resolve(dict.get(key));
  auto n = value ? number_of(*value) : std::nullopt;
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

[[nodiscard]] std::optional<Rect4> box_of(DocumentSource& src, const Object* stored) {
  Resolved value = src.resolve(stored);
  const Array* items = value.array();
  if (!items || items->size() != 4) return std::nullopt;
  float v[4];
  for (int i = 0; i < 4; ++i) {
    Resolved item = src.resolve((*items)[i]);
    auto n = item ? number_of(*item) : std::nullopt;
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return Rect4{std::fmin(v[0], v[2]), std::fmin(v[1], v[3]), std::fmax(v[0], v[2]), std::fmax(v[1], v[3])};
}

// The page reading: every page with its inherited boxes, rotation and user unit.
[[nodiscard]] std::optional<std::vector<PageGeometry>> read_pages(DocumentSource& src) {
  Resolved catalog = src.catalog();
  if (!catalog) return std::nullopt;
  Resolved root = src.child(catalog, "Pages");
  if (!root.dict()) return std::nullopt;
  std::vector<PageGeometry> pages;
  PtrSet seen;
  struct Pending {
    Resolved node;
    PageGeometry inherited;
    unsigned depth;
  };
  std::vector<Pending> stack{{root, PageGeometry{}, 0}};
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (entry.depth > 256 || !seen.insert(entry.node.get()).second) continue;
    const Dictionary& node = *entry.node.dict();
    PageGeometry geometry = entry.inherited;
    if (auto media = box_of(src, node.get("MediaBox"))) geometry.media = *media;
    if (auto crop = box_of(src, node.get("CropBox"))) {
      geometry.crop = *crop;
      geometry.has_crop = true;
    }
    if (Resolved rotate = src.child(entry.node, "Rotate"); rotate && rotate->as_integer()) {
      std::int64_t r = *rotate->as_integer() % 360;
      if (r < 0) r += 360;
      geometry.rotate = r % 90 == 0 ? static_cast<int>(r) : 0;
    }
    const Object* type = node.get("Type");
    if (type && type->is_name("Page")) {
      geometry.user_unit = 1;
      if (auto unit = finite_number_in(src, node, "UserUnit"); unit && *unit > 0) geometry.user_unit = *unit;
      if (!geometry.has_crop) geometry.crop = geometry.media;
      pages.push_back(geometry);
    } else if (type && type->is_name("Pages")) {
      Resolved kids = src.child(entry.node, "Kids");
      const Array* items = kids.array();
      if (!items) continue;
      for (auto it = items->rbegin(); it != items->rend(); ++it) {
        if (!it->is_reference()) continue;
        Resolved kid = src.resolve(*it);
        if (!kid.dict()) continue;
        stack.push_back({std::move(kid), geometry, entry.depth + 1});
      }
    }
  }
  return pages;
}

PageEntry page_entry(const PageGeometry& g, std::size_t index) {
  PageEntry page;
  float x0 = std::fmax(g.media[0], g.crop[0]);
  float y0 = std::fmax(g.media[1], g.crop[1]);
  float x1 = std::fmax(std::fmin(g.media[2], g.crop[2]), x0);
  float y1 = std::fmax(std::fmin(g.media[3], g.crop[3]), y0);
  page.box = {x0, y0, x1, y1};
  float width = x1 - x0, height = y1 - y0;
  float u = g.user_unit;
  std::array<float, 2> base{612, 792};
  constexpr float kTiny = 0.000244140625f;
  if (!(std::fabs(width) <= kTiny || std::fabs(height) <= kTiny)) {
    float inverse = 1.0f / u;
    if (static_cast<double>(u) * inverse < 1.0) inverse = std::nextafter(inverse, INFINITY);
    base = {std::fmax(width, inverse), std::fmax(height, inverse)};
  }
  std::array<float, 2> size{base[0] * u, base[1] * u};
  page.rotation = static_cast<std::uint16_t>(g.rotate);
  if (g.rotate == 90 || g.rotate == 270) std::swap(size[0], size[1]);
  if (!std::isfinite(size[0]) || !std::isfinite(size[1]) || size[0] < 1 || size[1] < 1) size = {612, 792};
  page.size = size;
  page.label = std::to_string(index + 1);
  return page;
}

std::string version_text(std::string_view name) {
  std::string digits;
  for (char c : name)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() == 2) return fmt::format("{}.{}", digits[0], digits[1]);
  return std::string(name);
}

std::string encryption_reason(const PdfError& error) {
  const std::string& m = error.message();
  if (m.find("/ID") != std::string::npos || m.find(" ID") != std::string::npos) return "MissingIDEntry";
  if (m.find("algorithm") != std::string::npos || m.find("revision") != std::string::npos ||
      m.find("version") != std::string::npos || m.find("handler") != std::string::npos ||
      m.find("support") != std::string::npos)
    return "UnsupportedAlgorithm";
  return "InvalidEncryption";
}

// Runs the structure inspection, turning an escaping exception into its text.
[[nodiscard]] std::optional<std::string> guarded_structure(InspectContext& ctx, InspectionReport& report) {
  try {
    inspect_structure(ctx, report);
    return std::nullopt;
  } catch (const std::exception& e) { return std::string(e.what()); } catch (...) {
    return std::string("unknown panic");
  }
}

}  // namespace

}  // namespace inspect

std::expected<InspectionReport, InspectError> inspect_document(SharedBytes bytes) {
  using namespace inspect;
  if (!bytes)
    return std::unexpected(
        InspectError::unreadable("no readable page tree or cross-reference data was found"));
  auto opened = open_pdf_document(std::move(bytes), std::nullopt);
  if (!opened) {
    switch (opened.error().kind()) {
      case PdfError::Kind::PasswordRequired:
      case PdfError::Kind::WrongPassword: return std::unexpected(InspectError::needs_password());
      case PdfError::Kind::UnsupportedSecurity:
        return std::unexpected(
            InspectError::other("encryption not supported: " + encryption_reason(opened.error())));
      default:
        return std::unexpected(
            InspectError::unreadable("no readable page tree or cross-reference data was found"));
    }
  }
  const Document& doc = *opened;

  InspectionReport report;
  bool rebuilt = doc.unlinked_revisions;
  {
    ModelSource parser(doc, {}, false);
    auto pages = read_pages(parser);
    if (!pages)
      return std::unexpected(
          InspectError::unreadable("no readable page tree or cross-reference data was found"));
    std::string version = doc.version;
    if (Resolved catalog = parser.catalog())
      if (Resolved v = parser.child(catalog, "Version"); v && v->as_name()) version = v->as_name()->bytes;
    report.pdf_version = version_text(version);
    for (std::size_t i = 0; i < pages->size(); ++i) report.pages.push_back(page_entry((*pages)[i], i));
  }

  std::optional<InspectionReport> structure;
  if (doc.warnings.empty() || doc.unlinked_revisions) {
    std::vector<std::uint32_t> table = list_live_objects(doc);
    ModelSource pages_walk(doc, table, false);
    for (ObjectId page : pages_walk.page_references()) table.push_back(page.number);
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
    ModelSource source(doc, std::move(table), true);
    InspectContext ctx = build_inspect_context(source);
    if (ctx.page_index_by_ref.size() == report.pages.size()) {
      InspectionReport attempt;
      attempt.pages = report.pages;
      auto crashed = guarded_structure(ctx, attempt);
      if (!crashed && !source.load_failed) structure = std::move(attempt);
    }
  }
  if (!structure) {
    ModelSource source(doc, {}, false);
    InspectContext ctx = build_inspect_context(source);
    InspectionReport attempt;
    attempt.pages = report.pages;
    if (auto crashed = guarded_structure(ctx, attempt))
      report.notes.push_back(
          fmt::format("Document structure inspection crashed and was skipped: {}", *crashed));
    else structure = std::move(attempt);
  }
  if (structure) {
    std::string version = std::move(report.pdf_version);
    report = std::move(*structure);
    report.pdf_version = std::move(version);
  }
  if (report.pages.empty()) return std::unexpected(InspectError::unreadable("the document has no pages"));
  if (rebuilt)
    report.notes.push_back(
        "This file's last update has no link (/Prev) to its earlier revisions; its pages were found by rebuilding "
        "the cross-reference data.");
  return report;
}

}  // namespace tarvel
