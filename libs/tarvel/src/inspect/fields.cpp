// Interactive form fields: the field tree walker, the roots reached from widgets, and the
// XFA dynamic-render setting.

#include <algorithm>

#include "tarvel/forms.hpp"
#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

constexpr unsigned kMaxFieldDepth = 32;
constexpr std::uint64_t kMaxXfaConfig = 16777216;
constexpr std::uint32_t kRadio = 0x8000;
constexpr std::uint32_t kPushButton = 0x10000;
constexpr std::uint32_t kCombo = 0x20000;

bool is_action_dictionary(InspectContext& ctx, const Object& value) {
  Resolved r = ctx.source->resolve(value);
  return r.dict() && r.dict()->contains("S");
}

bool holds_action(InspectContext& ctx, const Object& stored, FieldWalkState& state) {
  Resolved value = ctx.source->resolve(stored);
  if (!value) return false;
  auto [cached, fresh] = state.holds_action.try_emplace(value.get(), false);
  if (!fresh) return cached->second;
  bool found = false;
  if (const Dictionary* dict = value.dict()) {
    found = dict->contains("S");
    for (auto it = dict->entries().begin(); !found && it != dict->entries().end(); ++it)
      found = is_action_dictionary(ctx, it->value);
  } else if (const Array* items = value.array()) {
    for (auto it = items->begin(); !found && it != items->end(); ++it) found = is_action_dictionary(ctx, *it);
  }
  cached->second = found;
  return found;
}

// Lowers the depth recorded for `key`; false when it was already examined at this depth or
// a smaller one.
template <class Map, class Key>
bool examine_at(Map& examined, const Key& key, unsigned depth) {
  auto [it, fresh] = examined.try_emplace(key, depth);
  if (fresh) return true;
  if (depth >= it->second) return false;
  it->second = depth;
  return true;
}

// Whether the node or a field below it has an action. The examined depths are kept in the
// walk state for the next call: they all hold for subtrees without actions, since once one
// is found the caller raises its flag and never asks again.
bool subtree_has_action(InspectContext& ctx, const Object& node, FieldWalkState& state) {
  struct Pending {
    const Object* node;
    SharedObject keep;
    unsigned depth;
  };
  std::vector<Pending> stack{{&node, nullptr, 0}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (item.depth > kMaxFieldDepth) continue;
    if (auto ref = item.node->as_reference())
      if (!examine_at(state.action_free_fields, *ref, item.depth)) continue;
    Resolved value = ctx.source->resolve(*item.node);
    const Dictionary* dict = value.dict();
    if (!dict) continue;
    if (has_action(ctx, *dict, state)) return true;
    Resolved kids =
        ctx.source->child(value.keep() ? value : Resolved(item.keep, value.get(), std::nullopt), "Kids");
    if (const Array* items = kids.array(); items && examine_at(state.action_free_kids, items, item.depth))
      for (const Object& kid : *items) stack.push_back({&kid, kids.keep(), item.depth + 1});
  }
  return false;
}

std::uint8_t field_kind(const std::optional<std::string>& type, std::uint32_t flags) {
  if (type == "Tx") return 0;
  if (type == "Btn") return (flags & kPushButton) ? 3 : (flags & kRadio) ? 2 : 1;
  if (type == "Ch") return (flags & kCombo) ? 4 : 5;
  if (type == "Sig") return 6;
  return 7;
}

[[nodiscard]] std::optional<std::string> name_budgeted(const std::string& bytes, std::uint64_t& budget) {
  if (budget < bytes.size()) return std::nullopt;
  std::string text = lossy_utf8(bytes);
  if (text.size() > budget) {
    charge(budget, bytes.size());
    return std::nullopt;
  }
  charge(budget, std::max(bytes.size(), text.size()));
  return text;
}

[[nodiscard]] std::optional<std::string> field_value(InspectContext& ctx, const Dictionary& node,
                                                     const std::optional<std::string>& type,
                                                     FieldWalkState& state) {
  Resolved v = ctx.source->resolve(node.get("V"));
  if (!v) return std::nullopt;
  std::uint64_t& budget = ctx.text_budget;
  if (const Name* n = v->as_name()) return name_budgeted(n->bytes, budget);
  if (const PdfString* s = v->as_string()) return decode_budgeted(s->bytes, budget);
  if (const Array* items = v->as_array()) {
    // Only the names and strings count; their positions are found once per array.
    auto [positions, fresh] = state.value_texts.try_emplace(v.get());
    if (fresh)
      for (std::size_t i = 0; i < items->size(); ++i)
        if (Resolved item = ctx.source->resolve((*items)[i]); item && (item->as_name() || item->as_string()))
          positions->second.push_back(i);
    std::vector<std::string> parts;
    bool cut = false;
    for (std::size_t position : positions->second) {
      // With nothing left and the list already cut, no later element can change the text.
      if (cut && budget == 0) break;
      Resolved item = ctx.source->resolve((*items)[position]);
      if (!item) continue;
      std::optional<std::string> text;
      if (const Name* n = item->as_name()) text = name_budgeted(n->bytes, budget);
      else if (const PdfString* s = item->as_string()) text = decode_budgeted(s->bytes, budget);
      else continue;
      if (!text) {
        cut = true;
        continue;
      }
      if (!parts.empty()) {
        if (budget < 2) {
          budget = 0;
          cut = true;
          continue;
        }
        charge(budget, 2);
      }
      parts.push_back(std::move(*text));
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += ", ";
      joined += parts[i];
    }
    if (cut) {
      charge(budget, 5);
      if (!joined.empty()) joined += ", ";
      joined += "\xE2\x80\xA6";
    }
    return joined;
  }
  if (v.dict() && type == "Sig") return std::string("signed");
  return std::nullopt;
}

}  // namespace

bool has_action(InspectContext& ctx, const Dictionary& dict, FieldWalkState& state) {
  if (const Object* a = dict.get("A")) return holds_action(ctx, *a, state);
  if (const Object* aa = dict.get("AA")) return holds_action(ctx, *aa, state);
  return false;
}

void walk_field(InspectContext& ctx, const Object& node, const FieldInheritance& inherited,
                std::vector<FormFieldInfo>& out, FieldWalkState& state, unsigned depth) {
  if (depth > kMaxFieldDepth) return;
  auto self = node.as_reference();
  if (self && !state.visited.insert(*self).second) return;
  Resolved resolved = ctx.source->resolve(node);
  const Dictionary* dict = resolved.dict();
  if (!dict) return;
  // A field stored directly in a /Kids array that several fields share is walked once, as a
  // field reached by reference is.
  if (!self && !state.visited_direct.insert(resolved.get()).second) return;
  Resolved kids_value = ctx.source->resolve(dict->get("Kids"));
  const Array* kids = kids_value.array();

  auto skip_subtree = [&] {
    if (!ctx.form_has_actions && subtree_has_action(ctx, node, state)) ctx.form_has_actions = true;
  };
  BudgetedText partial = text_value_budgeted(ctx, *dict, "T", ctx.text_budget);
  if (std::holds_alternative<BudgetExhausted>(partial)) return skip_subtree();
  std::optional<std::string> partial_name = budgeted_text(std::move(partial));
  std::string full_name;
  if (partial_name && inherited.full_name && !inherited.full_name->empty())
    full_name = *inherited.full_name + "." + *partial_name;
  else if (partial_name) full_name = *partial_name;
  else if (inherited.full_name) full_name = *inherited.full_name;
  if (ctx.text_budget < full_name.size()) return skip_subtree();
  charge(ctx.text_budget, full_name.size());

  std::optional<std::string> type = name_value(ctx, *dict, "FT");
  if (!type) type = inherited.field_type;
  std::optional<std::uint32_t> flags = inherited.flags;
  if (Resolved ff = ctx.source->resolve(dict->get("Ff")); ff && ff->as_integer())
    flags = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*ff->as_integer()) & 0xFFFFFFFFu);

  FieldKids no_kids;
  FieldKids* split = &no_kids;  // elements of the state's map stay where they are
  if (kids) {
    auto [it, fresh] = state.kids.try_emplace(kids);
    if (fresh) {
      for (std::size_t i = 0; i < kids->size(); ++i) {
        Resolved k = ctx.source->resolve((*kids)[i]);
        if (k.dict() && k.dict()->contains("T")) {
          it->second.fields.push_back(i);
        } else if (k.dict()) {
          Resolved st = ctx.source->resolve(k.dict()->get("Subtype"));
          if (st && st->is_name("Widget")) it->second.widgets.push_back(i);
        }
      }
    }
    split = &it->second;
  }

  if (!split->fields_walked) {
    if (self) state.ancestors.push_back(*self);
    FieldInheritance passed{full_name, type, flags};
    for (std::size_t position : split->fields) {
      const Object& child = (*kids)[position];
      if (auto ref = child.as_reference()) {
        if ((self && *ref == *self) || state.visited.contains(*ref) ||
            std::find(state.ancestors.begin(), state.ancestors.end(), *ref) != state.ancestors.end())
          continue;
      }
      walk_field(ctx, child, passed, out, state, depth + 1);
    }
    if (self) state.ancestors.pop_back();
    // Within the depth limit every child field is now visited: a field sharing this array
    // would skip them all.
    if (kids && depth + 1 <= kMaxFieldDepth) split->fields_walked = true;
  }

  if (split->widgets.empty()) return;
  FieldKids& shared = *split;
  Resolved first_widget = ctx.source->resolve((*kids)[shared.widgets.front()]);
  FormFieldInfo record;
  record.full_name = std::move(full_name);
  record.kind = field_kind(type, flags.value_or(0));
  record.value = field_value(ctx, *dict, type, state);
  const Dictionary& widget = *first_widget.dict();
  if (const Object* p = widget.get("P")) record.page = page_index_of(ctx, *p);
  if (!record.page) {
    const auto& pages = ctx.annotations_by_page();
    auto try_ref = [&](std::optional<ObjectId> ref) {
      if (record.page || !ref) return;
      if (auto it = pages.find(*ref); it != pages.end()) record.page = it->second;
    };
    try_ref(self);
    if (!record.page) {
      if (!shared.widget_page) {
        shared.widget_page.emplace();
        for (std::size_t position : shared.widgets) {
          auto ref = (*kids)[position].as_reference();
          if (auto it = ref ? pages.find(*ref) : pages.end(); it != pages.end()) {
            *shared.widget_page = it->second;
            break;
          }
        }
      }
      record.page = *shared.widget_page;
    }
    if (self) {
      const auto& by_field = ctx.widgets_by_field();
      if (auto it = by_field.find(*self); it != by_field.end()) try_ref(it->second);
    }
  }
  if (const Object* r = widget.get("Rect")) {
    Resolved rect = ctx.source->resolve(*r);
    record.rect = rect_of(rect.get());
  }
  record.alternate_name = budgeted_text(text_value_budgeted(ctx, *dict, "TU", ctx.text_budget));
  record.has_actions = has_action(ctx, *dict, state);
  if (!record.has_actions) {
    if (!shared.widget_action) {
      shared.widget_action = false;
      for (std::size_t position : shared.widgets) {
        Resolved w = ctx.source->resolve((*kids)[position]);
        if (w.dict() && has_action(ctx, *w.dict(), state)) {
          shared.widget_action = true;
          break;
        }
      }
    }
    record.has_actions = *shared.widget_action;
  }
  out.push_back(std::move(record));
}

std::optional<ObjectId> find_field_root(DocumentSource& source, ObjectId widget, const RefSet& inspected) {
  auto lookup = [&source](ObjectId id) -> SharedObject {
    Resolved r = source.resolve(Object::reference(id));
    return r ? SharedObject(r.keep(), r.get()) : nullptr;
  };
  return forms::find_parent_root(lookup, widget,
                                 [&inspected](ObjectId id) { return inspected.contains(id); });
}

void inspect_form_entry(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  FieldWalkState state;
  Resolved acroform = src.resolve(catalog.get("AcroForm"));
  if (acroform.dict()) {
    Resolved fields = src.child(acroform, "Fields");
    if (const Array* items = fields.array())
      for (const Object& item : *items) walk_field(ctx, item, {}, report.form_fields, state, 0);
  }
  // Pages sharing one /Annots array: the roots its widgets reach are all walked by the first.
  PtrSet walked;
  for (ObjectId page_ref : ctx.page_refs) {
    Resolved page = src.dictionary(page_ref);
    if (!page) continue;
    Resolved annots = src.child(page, "Annots");
    const Array* items = annots.array();
    if (!items || !walked.insert(items).second) continue;
    for (const Object& element : *items) {
      Resolved annot = src.resolve(element);
      const Dictionary* dict = annot.dict();
      if (!dict || name_value(ctx, *dict, "Subtype") != "Widget") continue;
      if (!dict->contains("FT") && !dict->contains("T") && !dict->contains("Parent")) continue;
      auto ref = element.as_reference();
      if (!ref) continue;
      if (auto root = find_field_root(src, *ref, state.visited))
        walk_field(ctx, Object::reference(*root), {}, report.form_fields, state, 0);
    }
  }
  bool any_actions = std::any_of(report.form_fields.begin(), report.form_fields.end(),
                                 [](const FormFieldInfo& f) { return f.has_actions; });
  if (any_actions || ctx.form_has_actions) report.has_javascript = true;

  Resolved needs = src.resolve(catalog.get("NeedsRendering"));
  bool needs_rendering = (needs ? needs->as_bool() : std::nullopt).value_or(false);

  if (!acroform.dict() || !acroform.dict()->contains("XFA")) return;
  Resolved xfa = src.child(acroform, "XFA");
  Resolved candidate;
  if (const Array* items = xfa.array()) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      Resolved item = src.resolve((*items)[i]);
      if (item && item->as_string() && item->as_string()->bytes == "config") {
        if (i + 1 < items->size()) candidate = src.resolve((*items)[i + 1]);
        break;
      }
    }
  } else {
    candidate = xfa;
  }
  std::optional<std::string> setting;
  if (candidate && candidate->as_stream()) {
    const Stream& stream = *candidate->as_stream();
    std::optional<Bytes> data;
    if (stream.dict.contains("Filter")) {
      data = src.decode_stream(stream, kMaxXfaConfig);
    } else {
      ByteView raw = stream.data();
      data = Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min<std::uint64_t>(raw.size(), kMaxXfaConfig)));
    }
    if (data) {
      std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
      std::string text;
      bool le = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                static_cast<unsigned char>(bytes[1]) == 0xFE;
      bool be = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                static_cast<unsigned char>(bytes[1]) == 0xFF;
      if (le || be) {
        // Swap little-endian units into big-endian order and read them as a UTF-16BE text.
        std::string units(bytes);
        if (le)
          for (std::size_t i = 2; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
        units[0] = '\xFE';
        units[1] = '\xFF';
        text = decode_text(units);
      } else if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) {
        text = lossy_utf8(bytes.substr(3));
      } else {
        text = lossy_utf8(bytes);
      }
      setting = xml_path_text(text, {"xdp", "config", "acrobat", "acrobat7", "dynamicRender"});
      if (!setting) setting = xml_path_text(text, {"config", "acrobat", "acrobat7", "dynamicRender"});
    }
  }
  bool forbidden = setting == "forbidden";
  report.xfa_dynamic = needs_rendering || (report.form_fields.empty() && !forbidden);
}

}  // namespace tarvel::inspect
