// Optional content, fonts, embedded files, document scripts and the portfolio.

#include <algorithm>
#include <unordered_set>

#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {

// ---- optional content ----

void read_optional_content(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  Resolved props = src.resolve(catalog.get("OCProperties"));
  if (!props.dict()) return;
  Resolved config = src.child(props, "D");
  RefSet off, on;
  bool base_on = true;
  RefMap<bool> automatic;
  auto refs_of = [&](std::string_view key, RefSet& into) {
    Resolved list = src.child(config, key);
    if (const Array* items = list.array())
      for (const Object& item : *items)
        if (auto ref = item.as_reference()) into.insert(*ref);
  };
  if (const Dictionary* d = config.dict()) {
    refs_of("OFF", off);
    base_on = name_value(ctx, *d, "BaseState") != "OFF";
    refs_of("ON", on);
    Resolved as = src.child(config, "AS");
    if (const Array* entries = as.array()) {
      std::size_t units = 4096;
      std::size_t count = std::min<std::size_t>(entries->size(), 256);
      for (std::size_t e = 0; e < count && units > 0; ++e) {
        Resolved entry = src.resolve((*entries)[e]);
        const Dictionary* ed = entry.dict();
        if (!ed || name_value(ctx, *ed, "Event") != "View") continue;
        Resolved category = src.child(entry, "Category");
        const Array* cats = category.array();
        if (!cats) continue;
        bool view = false;
        for (std::size_t c = 0; c < std::min<std::size_t>(cats->size(), 16); ++c)
          if ((*cats)[c].is_name("View")) view = true;
        if (!view) continue;
        Resolved ocgs = src.child(entry, "OCGs");
        const Array* groups = ocgs.array();
        if (!groups) continue;
        for (const Object& group : *groups) {
          if (units == 0) break;
          --units;
          auto ref = group.as_reference();
          if (!ref) continue;
          Resolved ocg = src.resolve(group);
          Resolved usage = src.child(ocg, "Usage");
          Resolved view_dict = src.child(usage, "View");
          if (!view_dict.dict()) continue;
          auto state = name_value(ctx, *view_dict.dict(), "ViewState");
          if (state != "ON" && state != "OFF") continue;
          bool is_on = state == "ON";
          auto [it, fresh] = automatic.try_emplace(*ref, is_on);
          if (!fresh) it->second = it->second && is_on;
        }
      }
    }
  }

  Resolved ocgs = src.child(props, "OCGs");
  RefSet listed;
  RefMap<std::uint64_t> layer_index;
  if (const Array* items = ocgs.array()) {
    for (const Object& item : *items) {
      auto ref = item.as_reference();
      if (!ref || !listed.insert(*ref).second) continue;
      Resolved group = src.resolve(item);
      if (!group.dict()) continue;
      bool visible = base_on;
      if (auto it = automatic.find(*ref); it != automatic.end()) visible = it->second;
      else if (off.contains(*ref)) visible = false;
      else if (on.contains(*ref)) visible = true;
      LayerInfo layer;
      layer.name = budgeted_text(text_value_budgeted(ctx, *group.dict(), "Name", ctx.text_budget))
                       .value_or(std::string("Layer"));
      layer.object_number = ref->number;
      layer.generation = ref->generation;
      layer.visible = layer.default_visible = visible;
      layer_index.emplace(*ref, report.layers.size());
      report.layers.push_back(std::move(layer));
    }
  }

  report.radio_groups.clear();
  Resolved rb = src.child(config, "RBGroups");
  if (const Array* groups = rb.array()) {
    std::size_t budget = 4096;
    for (const Object& element : *groups) {
      Resolved group = src.resolve(element);
      const Array* members = group.array();
      if (!members) continue;
      if (budget == 0) break;
      std::vector<ObjectId> refs;
      for (const Object& member : *members) {
        if (budget == 0) break;
        if (auto ref = member.as_reference()) {
          refs.push_back(*ref);
          --budget;
        }
      }
      if (refs.size() >= 2) report.radio_groups.push_back(std::move(refs));
      if (budget == 0) break;
    }
  }

  report.layer_order.clear();
  const Object* order_stored = config.dict() ? config.dict()->get("Order") : nullptr;
  Resolved order = src.child(config, "Order");
  if (const Array* items = order.array()) {
    RefSet visited;
    if (auto ref = order_stored->as_reference()) visited.insert(*ref);
    RefMap<std::string> cache;
    collect_layer_order(ctx, std::span<const Object>(*items), 0, layer_index, visited, cache,
                        report.layer_order);
  }
}

// ---- fonts ----

namespace {

constexpr const char* kStandard14[] = {
    "Helvetica",   "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Times-Roman", "Times-Bold",     "Times-Italic",      "Times-BoldItalic",
    "Courier",     "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Symbol",      "ZapfDingbats"};
constexpr const char* kKnownFamily =
    "names one of the standard 14 fonts, or a well-known alias of one, whose metrics are exact";
constexpr const char* kNameHint =
    "not embedded and not a known family, but its name hints at one (Serif, Roman or Mono), so the nearest "
    "standard-14 face was chosen from that hint";
constexpr const char* kDescriptorFlags =
    "not embedded and not a known family, so the nearest standard-14 face was chosen by its descriptor flags";
constexpr const char* kCjkScript =
    "no licensed face is available for the script this font declares, so nothing is drawn for it rather "
    "than the wrong glyphs";

}  // namespace

void collect_fonts(InspectContext& ctx, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  struct Key {
    std::string name, subtype;
    bool embedded;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    SeededHash h;
    std::size_t operator()(const Key& k) const noexcept {
      return h(std::string_view(k.name)) ^ (h(std::string_view(k.subtype)) * 31) ^ (k.embedded ? 0x9e37 : 0);
    }
  };
  std::unordered_set<Key, KeyHash> seen;
  // A font dictionary, or a whole /Font dictionary, met again gives only fonts already listed.
  PtrSet font_dictionaries, examined;
  for (ObjectId page : ctx.page_refs) {
    auto fonts = src.page_fonts(page, &font_dictionaries);
    if (!fonts) continue;
    for (const Resolved& font : *fonts) {
      if (!examined.insert(font.get()).second) continue;
      const Dictionary& dict = *font.dict();
      FontInfo info;
      const Object* base = dict.get("BaseFont");
      info.name = base && base->as_name() ? lossy_utf8(base->as_name()->bytes) : std::string("(unnamed)");
      info.subtype = name_value(ctx, dict, "Subtype").value_or(std::string());
      Resolved encoding = src.child(font, "Encoding");
      if (encoding && encoding->as_stream()) info.encoding = "Embedded CMap";
      else if (encoding.plain_dict()) info.encoding = "Custom";
      else if (encoding && encoding->as_name()) info.encoding = lossy_utf8(encoding->as_name()->bytes);
      Resolved descendant;
      Resolved descendants = src.child(font, "DescendantFonts");
      if (const Array* items = descendants.array(); items && !items->empty()) {
        descendant = src.resolve((*items)[0]);
        if (descendant && !descendant.keep())
          descendant = Resolved(descendants.keep(), descendant.get(), std::nullopt);
        if (!descendant.dict()) descendant = {};
      }
      Resolved descriptor = src.child(font, "FontDescriptor");
      if (!descriptor.dict()) descriptor = src.child(descendant, "FontDescriptor");
      if (!descriptor.dict()) descriptor = {};
      if (info.subtype == "Type3") {
        info.embedded = true;
      } else if (const Dictionary* d = descriptor.dict()) {
        info.embedded = d->contains("FontFile") || d->contains("FontFile2") || d->contains("FontFile3");
      }
      std::uint32_t flags = 0;
      if (Resolved f = src.child(descriptor, "Flags");
          f && f->as_integer() && *f->as_integer() >= 0 && *f->as_integer() <= 4294967295LL)
        flags = static_cast<std::uint32_t>(*f->as_integer());
      std::optional<std::string> ordering;
      if (Resolved info_dict = src.child(descendant, "CIDSystemInfo"); info_dict.dict())
        ordering = text_value(ctx, *info_dict.dict(), "Ordering");
      const std::string& n = info.name;
      if (n.size() >= 8 && n[6] == '+' &&
          std::all_of(n.begin(), n.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        info.subset = true;
        info.name = n.substr(7);
      }
      if (!info.embedded) {
        std::string last = info.name;
        if (auto plus = last.rfind('+'); plus != std::string::npos) last = last.substr(plus + 1);
        std::string key;
        for (char c : last) {
          if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
          else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
        }
        auto has = [&](std::string_view part) { return key.find(part) != std::string::npos; };
        bool bold = has("bold");
        bool italic = has("italic") || has("oblique");
        auto face = [&](int family) { return family + (bold ? 1 : 0) + (italic ? 2 : 0); };
        std::optional<int> chosen;
        const char* reason = nullptr;
        if (has("symbol")) chosen = 12, reason = kKnownFamily;
        else if (has("zapf") || has("dingbat")) chosen = 13, reason = kKnownFamily;
        else if (has("courier")) chosen = face(8), reason = kKnownFamily;
        else if (has("mono")) chosen = face(8), reason = kNameHint;
        else if (has("times")) chosen = face(4), reason = kKnownFamily;
        else if ((has("serif") && !has("sans")) || has("roman")) chosen = face(4), reason = kNameHint;
        else if (has("helvetica") || has("arial")) chosen = face(0), reason = kKnownFamily;
        else if (ordering && (*ordering == "KR" || *ordering == "GB1" || *ordering == "CNS1" ||
                              *ordering == "Japan1" || *ordering == "Korea1"))
          reason = kCjkScript;
        else {
          bold = (flags & 262144) != 0;
          italic = (flags & 64) != 0;
          int family = (flags & 1) ? 8 : (flags & 2) ? 4 : 0;
          chosen = face(family);
          reason = kDescriptorFlags;
        }
        if (chosen) info.substitute = kStandard14[*chosen];
        info.substitution_reason = reason;
      }
      if (!seen.insert({info.name, info.subtype, info.embedded}).second) continue;
      report.fonts.push_back(std::move(info));
    }
  }
  std::stable_sort(report.fonts.begin(), report.fonts.end(),
                   [](const FontInfo& a, const FontInfo& b) { return a.name < b.name; });
}

// ---- embedded files, scripts, portfolio ----

namespace {

// The size of an embedded file: /Params /Size when an integer, else the stored length.
[[nodiscard]] std::optional<std::uint64_t> embedded_size(DocumentSource& src, const Resolved& spec) {
  Resolved ef = src.child(spec, "EF");
  if (!ef.dict()) return std::nullopt;
  Resolved file = ef.dict()->contains("F") ? src.child(ef, "F") : src.child(ef, "UF");
  if (!file || !file->as_stream()) return std::nullopt;
  Resolved params = src.resolve(file->as_stream()->dict.get("Params"));
  if (params.dict())
    if (const Object* size = params.dict()->get("Size");
        size && size->as_integer() && *size->as_integer() >= 0)
      return static_cast<std::uint64_t>(*size->as_integer());
  return file->as_stream()->data().size();
}

}  // namespace

std::optional<std::uint64_t> attachment_size(DocumentSource& src, const Resolved& spec) {
  return embedded_size(src, spec);
}

void read_embedded_files(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report,
                         std::uint64_t& content_budget) {
  DocumentSource& src = *ctx.source;
  Resolved names = src.resolve(catalog.get("Names"));
  if (!names.dict()) return;
  Resolved tree = src.child(names, "EmbeddedFiles");
  if (tree.dict()) {
    PtrSet visited;
    std::vector<NameTreeEntry> entries;
    collect_name_tree(ctx, tree, visited, 0, content_budget, entries);
    for (NameTreeEntry& entry : entries) {
      auto key_name = [&]() -> std::string {
        if (content_budget >= entry.key.size()) {
          charge(content_budget, entry.key.size());
          return entry.key;
        }
        return "attachment";
      };
      AttachmentInfo info;
      Resolved spec = src.resolve(entry.value);
      if (!spec.dict()) {
        info.file_name = key_name();
      } else {
        info.size = embedded_size(src, spec);
        auto name = budgeted_text(text_value_budgeted(ctx, *spec.dict(), "UF", content_budget));
        if (!name) name = budgeted_text(text_value_budgeted(ctx, *spec.dict(), "F", content_budget));
        info.file_name = name ? std::move(*name) : key_name();
        info.has_description_key = spec.dict()->contains("Desc");
        info.description = budgeted_text(text_value_budgeted(ctx, *spec.dict(), "Desc", content_budget));
      }
      info.origin = std::move(entry.key);
      report.attachments.push_back(std::move(info));
    }
  }
  if (names.dict()->contains("JavaScript")) report.has_javascript = true;
}

void read_portfolio(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  Resolved collection = src.resolve(catalog.get("Collection"));
  report.portfolio.reset();
  if (!collection.dict()) return;
  PortfolioInfo info;
  auto view = name_value(ctx, *collection.dict(), "View");
  if (view == "T") info.view = PortfolioInfo::View::Tile;
  else if (view == "H") info.view = PortfolioInfo::View::Hidden;
  else if (view == "C") info.view = PortfolioInfo::View::Custom;
  Resolved d = src.child(collection, "D");
  if (d && d->as_string()) {
    std::string name = decode_text(d->as_string()->bytes);
    for (std::size_t i = 0; i < report.attachments.size(); ++i) {
      const auto* key = std::get_if<std::string>(&report.attachments[i].origin);
      if (key && *key == name) {
        info.initial = i;
        break;
      }
    }
  }
  report.portfolio = info;
}

}  // namespace tarvel::inspect
