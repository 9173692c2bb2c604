// The shared readers: dictionary entries as text, numbers, rectangles and destinations,
// and the walkers of name trees, the layer order and the XFA configuration path.

#include <algorithm>
#include <cmath>

#include "quilo/base/text.hpp"
#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

constexpr unsigned kMaxDestinationDepth = 8;
constexpr unsigned kMaxTreeDepth = 32;
constexpr std::size_t kMaxLayerOrderItems = 4096;
constexpr std::size_t kMaxLabelChars = 256;

const std::string* raw_text_bytes(const Object& object) {
  if (const PdfString* s = object.as_string()) return &s->bytes;
  if (const Name* n = object.as_name()) return &n->bytes;
  return nullptr;
}

std::string cut_chars(std::string text, std::size_t max_chars) {
  text.resize(quilo::text::first_code_points(text, max_chars).size());
  return text;
}

// The array of a name-tree node, unless another node already listed this very array: nodes
// that share one array would otherwise make the walk, and the entries it yields, grow with
// the number of nodes while the file stays small.
const Array* walk_once(const Resolved& value, PtrSet& visited) {
  const Array* items = value.array();
  if (!items || !visited.insert(items).second) return nullptr;
  return items;
}

}  // namespace

std::optional<std::string> object_text(const Object& object) {
  std::string text;
  if (const Name* n = object.as_name()) text = lossy_utf8(n->bytes);
  else if (const PdfString* s = object.as_string()) text = decode_text(s->bytes);
  else return std::nullopt;
  return std::string(trim_white(trim_nul(text)));
}

std::optional<std::string> text_value(InspectContext& ctx, const Dictionary& dict, std::string_view key) {
  const Object* stored = dict.get(key);
  if (!stored) return std::nullopt;
  Resolved value = ctx.source->resolve(*stored);
  if (!value) return std::nullopt;
  if (key == "Contents") {
    auto subtype = name_value(ctx, dict, "Subtype");
    auto intent = name_value(ctx, dict, "IT");
    if (subtype == "FreeText" && intent == "FreeTextTypeWriter") {
      std::string text;
      if (const Name* n = value->as_name()) text = lossy_utf8(n->bytes);
      else if (const PdfString* s = value->as_string()) text = decode_text(s->bytes);
      else return std::nullopt;
      std::string kept(trim_nul(text));
      if (trim_white(kept).empty()) return std::nullopt;
      return kept;
    }
  }
  auto text = object_text(*value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

BudgetedText text_value_budgeted(InspectContext& ctx, const Dictionary& dict, std::string_view key,
                                 std::uint64_t& budget) {
  Resolved value = ctx.source->resolve(dict.get(key));
  if (!value) return std::monostate{};
  const std::string* raw = raw_text_bytes(*value);
  if (!raw) return std::monostate{};
  std::uint64_t n = raw->size();
  if (budget < n) return BudgetExhausted{};
  std::string text = object_text(*value).value_or(std::string());
  if (budget < text.size()) {
    charge(budget, n);
    return BudgetExhausted{};
  }
  charge(budget, std::max<std::uint64_t>(n, text.size()));
  if (text.empty()) return std::monostate{};
  return text;
}

std::optional<std::string> budgeted_text(BudgetedText value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

std::optional<std::string> decode_budgeted(std::string_view bytes, std::uint64_t& budget) {
  if (budget < bytes.size()) return std::nullopt;
  std::string text = decode_text(bytes);
  if (text.size() <= budget) {
    charge(budget, std::max(bytes.size(), text.size()));
    return text;
  }
  charge(budget, bytes.size());
  return std::nullopt;
}

std::optional<std::string> name_value(InspectContext& ctx, const Dictionary& dict, std::string_view key) {
  Resolved value = ctx.source->resolve(dict.get(key));
  if (!value) return std::nullopt;
  if (const Name* n = value->as_name()) return lossy_utf8(n->bytes);
  return std::nullopt;
}

std::optional<float> number_of(const Object& object) {
  if (auto i = object.as_integer()) return static_cast<float>(*i);
  if (auto r = object.as_real()) return static_cast<float>(*r);
  return std::nullopt;
}

std::optional<float> color_component(const Object& object) {
  auto n = number_of(object);
  if (n && std::isnan(*n)) return std::nullopt;
  return n;
}

std::optional<float> finite_number(InspectContext& ctx, const Dictionary& dict, std::string_view key) {
  Resolved value = ctx.source->resolve(dict.get(key));
  if (!value) return std::nullopt;
  auto number = number_of(*value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

Rect4 rect_of(const Object* object) {
  const Array* items = object ? object->as_array() : nullptr;
  if (!items || items->size() != 4) return {0, 0, 0, 0};
  float v[4];
  for (int i = 0; i < 4; ++i) v[i] = number_of((*items)[i]).value_or(0.0f);
  return {std::fmin(v[0], v[2]), std::fmin(v[1], v[3]), std::fmax(v[0], v[2]), std::fmax(v[1], v[3])};
}

std::optional<std::uint64_t> page_index_of(InspectContext& ctx, const Object& object) {
  if (auto ref = object.as_reference()) {
    auto it = ctx.page_index_by_ref.find(*ref);
    if (it == ctx.page_index_by_ref.end()) return std::nullopt;
    return it->second;
  }
  if (auto i = object.as_integer(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

DestinationView view_from(const std::optional<std::string>& name,
                          const std::array<std::optional<float>, 4>& params) {
  auto p = [&](int i) -> std::optional<float> {
    if (params[i] && std::isfinite(*params[i])) return params[i];
    return std::nullopt;
  };
  DestinationView view;
  if (!name) return view;
  if (*name == "XYZ") {
    view.kind = DestinationView::Kind::XYZ;
    view.left = p(0);
    view.top = p(1);
    if (auto zoom = p(2); zoom && *zoom > 0) view.zoom = zoom;
  } else if (*name == "Fit" || *name == "FitB") {
    view.kind = DestinationView::Kind::Fit;
  } else if (*name == "FitH" || *name == "FitBH") {
    view.kind = DestinationView::Kind::FitH;
    view.top = p(0);
  } else if (*name == "FitV" || *name == "FitBV") {
    view.kind = DestinationView::Kind::FitV;
    view.left = p(0);
  } else if (*name == "FitR" && p(0) && p(1) && p(2) && p(3)) {
    view.kind = DestinationView::Kind::FitR;
    view.left = std::min(*p(0), *p(2));
    view.bottom = std::min(*p(1), *p(3));
    view.right = std::max(*p(0), *p(2));
    view.top = std::max(*p(1), *p(3));
  }
  return view;
}

std::optional<Destination> resolve_destination(InspectContext& ctx, const Object& object, unsigned depth) {
  if (depth > kMaxDestinationDepth) return std::nullopt;
  Resolved resolved = ctx.source->resolve(object);
  const Object& value = resolved ? *resolved : object;
  if (const std::string* key = (value.as_name() || value.as_string()) ? raw_text_bytes(value) : nullptr) {
    auto it = ctx.named_destinations.find(*key);
    if (it != ctx.named_destinations.end()) {
      Object target = it->second;
      return resolve_destination(ctx, target, depth + 1);
    }
    Resolved cat = ctx.source->catalog();
    Resolved dests = ctx.source->child(cat, "Dests");
    if (dests.dict())
      if (const Object* target = dests.dict()->get(*key)) return resolve_destination(ctx, *target, depth + 1);
    return std::nullopt;
  }
  if (const Array* items = value.as_array()) {
    if (items->empty()) return std::nullopt;
    auto page = page_index_of(ctx, (*items)[0]);
    if (!page) return std::nullopt;
    std::optional<std::string> view_name;
    if (items->size() > 1) {
      Resolved name = ctx.source->resolve((*items)[1]);
      if (name && name->as_name()) view_name = name->as_name()->bytes;
    }
    std::array<std::optional<float>, 4> params;
    for (std::size_t i = 0; i < 4 && i + 2 < items->size(); ++i) {
      Resolved param = ctx.source->resolve((*items)[i + 2]);
      if (param) params[i] = number_of(*param);
    }
    return Destination{*page, view_from(view_name, params)};
  }
  if (const Dictionary* dict = value.dictionary_or_stream_dict()) {
    if (const Object* d = dict->get("D")) {
      Object target = *d;
      return resolve_destination(ctx, target, depth + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> custom_info_entries(InspectContext& ctx,
                                                                     const Dictionary& info,
                                                                     std::size_t limit) {
  static constexpr std::string_view kStandard[] = {
      "Title", "Author", "Subject", "Keywords", "Creator", "Producer", "CreationDate", "ModDate", "Trapped"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const DictEntry& entry : info.entries()) {
    if (out.size() >= limit) break;
    if (std::find(std::begin(kStandard), std::end(kStandard), entry.key) != std::end(kStandard)) continue;
    Resolved value = ctx.source->resolve(entry.value);
    if (!value || !value->as_string()) continue;
    std::string text(trim_white(decode_text(value->as_string()->bytes)));
    if (text.empty()) continue;
    out.emplace_back(lossy_utf8(entry.key), std::move(text));
  }
  return out;
}

void collect_named_destinations(InspectContext& ctx, const Resolved& node, unsigned depth, PtrSet& visited,
                                std::uint64_t& budget) {
  if (depth > kMaxTreeDepth || !node.dict() || !visited.insert(node.get()).second) return;
  Resolved names = ctx.source->child(node, "Names");
  if (const Array* items = walk_once(names, visited)) {
    for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
      Resolved key = ctx.source->resolve((*items)[i]);
      if (!key) continue;
      const std::string* raw = raw_text_bytes(*key);
      if (!raw || raw->size() > budget) continue;
      charge(budget, raw->size());
      ctx.named_destinations.try_emplace(*raw, (*items)[i + 1]);
    }
  }
  Resolved kids = depth < kMaxTreeDepth ? ctx.source->child(node, "Kids") : Resolved();
  if (const Array* items = walk_once(kids, visited)) {
    for (const Object& kid : *items) {
      Resolved child = ctx.source->resolve(kid);
      if (!child.plain_dict()) continue;
      if (!child.keep()) child = Resolved(kids.keep(), child.get(), std::nullopt);
      collect_named_destinations(ctx, child, depth + 1, visited, budget);
    }
  }
}

void collect_name_tree(InspectContext& ctx, const Resolved& node, PtrSet& visited, unsigned depth,
                       std::uint64_t& budget, std::vector<NameTreeEntry>& out) {
  if (depth > kMaxTreeDepth || !node.dict() || !visited.insert(node.get()).second) return;
  Resolved names = ctx.source->child(node, "Names");
  if (const Array* items = walk_once(names, visited)) {
    for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
      Resolved key = ctx.source->resolve((*items)[i]);
      const PdfString* s = key ? key->as_string() : nullptr;
      if (!s) {
        out.push_back({std::string(), (*items)[i + 1]});
        continue;
      }
      if (budget < s->bytes.size()) continue;
      std::string text = decode_text(s->bytes);
      if (budget < text.size()) {
        charge(budget, s->bytes.size());
        continue;
      }
      charge(budget, std::max(s->bytes.size(), text.size()));
      out.push_back({std::move(text), (*items)[i + 1]});
    }
  }
  Resolved kids = depth < kMaxTreeDepth ? ctx.source->child(node, "Kids") : Resolved();
  if (const Array* items = walk_once(kids, visited)) {
    for (const Object& kid : *items) {
      Resolved child = ctx.source->resolve(kid);
      if (!child.dict()) continue;
      if (!child.keep()) child = Resolved(kids.keep(), child.get(), std::nullopt);
      collect_name_tree(ctx, child, visited, depth + 1, budget, out);
    }
  }
}

void collect_layer_order(InspectContext& ctx, std::span<const Object> items, std::uint64_t depth,
                         const RefMap<std::uint64_t>& layers, RefSet& visited, RefMap<std::string>& cache,
                         std::vector<LayerOrderItem>& out) {
  if (depth > kMaxTreeDepth || items.empty()) return;
  for (const Object& item : items) {
    if (out.size() >= kMaxLayerOrderItems) return;
    if (auto ref = item.as_reference()) {
      auto layer = layers.find(*ref);
      if (layer != layers.end()) {
        out.push_back({layer->second, depth});
        continue;
      }
      if (!visited.insert(*ref).second) continue;
    }
    Resolved resolved = ctx.source->resolve(item);
    const Array* array = resolved.array();
    if (!array) continue;
    if (!array->empty()) {
      const Object& first = (*array)[0];
      Resolved label = ctx.source->resolve(first);
      if (label && label->as_string()) {
        std::string text;
        auto first_ref = first.as_reference();
        auto cached = first_ref ? cache.find(*first_ref) : cache.end();
        if (cached != cache.end()) {
          text = cached->second;
        } else {
          text = cut_chars(decode_text(label->as_string()->bytes), kMaxLabelChars);
          if (first_ref) cache.emplace(*first_ref, text);
        }
        out.push_back({std::move(text), depth});
        collect_layer_order(ctx, std::span<const Object>(*array).subspan(1), depth + 1, layers, visited,
                            cache, out);
        continue;
      }
    }
    collect_layer_order(ctx, std::span<const Object>(*array), depth + 1, layers, visited, cache, out);
  }
}

namespace {

// The inner text of the first top-level element named `wanted` in `content`.
[[nodiscard]] std::optional<std::string_view> find_element(std::string_view content,
                                                           std::string_view wanted) {
  std::vector<std::string_view> open;
  std::optional<std::size_t> mark;
  std::size_t pos = 0;
  auto skip_to = [&](std::size_t from, std::string_view end) -> bool {
    std::size_t found = content.find(end, from);
    if (found == std::string_view::npos) return false;
    pos = found + end.size();
    return true;
  };
  while (true) {
    std::size_t lt = content.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    std::string_view rest = content.substr(lt);
    if (rest.starts_with("<!--")) {
      if (!skip_to(lt + 4, "-->")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to(lt + 9, "]]>")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      if (!skip_to(lt + 2, ">")) return std::nullopt;
      continue;
    }
    std::size_t gt = content.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view tag = content.substr(lt + 1, gt - lt - 1);
    bool closing = tag.starts_with('/');
    if (closing) tag.remove_prefix(1);
    bool empty = !closing && tag.ends_with('/');
    std::size_t name_end = 0;
    while (name_end < tag.size() && tag[name_end] != '/' && tag[name_end] != ' ' && tag[name_end] != '\t' &&
           tag[name_end] != '\n' && tag[name_end] != '\r' && tag[name_end] != '\f')
      ++name_end;
    std::string_view name = tag.substr(0, name_end);
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    pos = gt + 1;
    if (closing) {
      if (open.empty() || open.back() != name) return std::nullopt;
      open.pop_back();
      if (open.empty() && mark) return content.substr(*mark, lt - *mark);
    } else if (empty) {
      if (open.empty() && name == wanted) return std::nullopt;
    } else {
      if (open.empty() && name == wanted && !mark) mark = pos;
      open.push_back(name);
    }
  }
}

}  // namespace

std::optional<std::string> xml_path_text(std::string_view text, const std::vector<std::string_view>& path) {
  std::string_view current = text;
  for (std::string_view name : path) {
    auto inner = find_element(current, name);
    if (!inner) return std::nullopt;
    current = *inner;
  }
  std::string_view trimmed = trim_white(current);
  if (trimmed.empty() || trimmed.find('<') != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tarvel::inspect
