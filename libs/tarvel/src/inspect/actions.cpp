// Action dictionaries to bounded summaries. Nothing here performs an action: a launch or a
// script is only named.

#include <algorithm>
#include <cmath>

#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

constexpr std::size_t kMaxFileName = 4096;
constexpr std::size_t kMaxRemoteName = 1024;
constexpr std::size_t kMaxStateElements = 1024;

[[nodiscard]] std::optional<std::string> file_name_string(const Object* value) {
  const PdfString* s = value ? value->as_string() : nullptr;
  if (!s || s->bytes.size() > kMaxFileName) return std::nullopt;
  std::string text = decode_text(s->bytes);
  if (text.empty() || text.size() > kMaxFileName) return std::nullopt;
  return text;
}

std::array<std::optional<float>, 4> read_view_numbers(InspectContext& ctx, const Array& items) {
  std::array<std::optional<float>, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i + 2 >= items.size()) break;
    Resolved value = ctx.source->resolve(items[i + 2]);
    if (value) out[i] = number_of(*value);
  }
  return out;
}

ActionInfo other(std::string type) { return OtherAction{std::move(type)}; }

}  // namespace

std::optional<std::string> budgeted_lossy_text(std::string_view bytes, std::uint64_t& budget) {
  if (budget < bytes.size()) return std::nullopt;
  std::string text = lossy_utf8(bytes);
  if (budget < text.size()) {
    charge(budget, bytes.size());
    return std::nullopt;
  }
  charge(budget, std::max(bytes.size(), text.size()));
  return text;
}

std::optional<bool> read_new_window(InspectContext& ctx, const Dictionary& dict) {
  Resolved value = ctx.source->resolve(dict.get("NewWindow"));
  if (!value) return std::nullopt;
  return value->as_bool();
}

std::optional<std::string> file_spec_name(InspectContext& ctx, const Dictionary& dict) {
  if (const Object* fs = dict.get("FS"); fs && fs->is_name("URL")) return std::nullopt;
  Resolved f = ctx.source->resolve(dict.get("F"));
  if (!f) return std::nullopt;
  if (f->as_string()) return file_name_string(f.get());
  const Dictionary* spec = f.dict();
  if (!spec) return std::nullopt;
  if (auto fs = name_value(ctx, *spec, "FS"); fs == "URL") return std::nullopt;
  Resolved uf = ctx.source->resolve(spec->get("UF"));
  if (uf && uf->as_string() && uf->as_string()->bytes.size() <= kMaxFileName) {
    std::string text = decode_text(uf->as_string()->bytes);
    if (text.size() <= kMaxFileName) {
      if (text.empty()) return std::nullopt;
      return text;
    }
  }
  Resolved inner = ctx.source->resolve(spec->get("F"));
  return file_name_string(inner.get());
}

std::optional<ActionInfo> inspect_action(InspectContext& ctx, const Dictionary& action,
                                         std::uint64_t& budget) {
  auto type = name_value(ctx, action, "S");
  if (!type) return std::nullopt;
  if (*type == "URI") {
    Resolved uri = ctx.source->resolve(action.get("URI"));
    if (!uri || !uri->as_string()) return std::nullopt;
    if (auto text = budgeted_lossy_text(uri->as_string()->bytes, budget)) return UriAction{std::move(*text)};
    return other("URI");
  }
  if (*type == "GoTo") {
    const Object* d = action.get("D");
    if (!d) return std::nullopt;
    auto dest = resolve_destination(ctx, *d, 0);
    if (!dest) return std::nullopt;
    return GoToAction{*dest};
  }
  if (*type == "GoToR") {
    auto file = file_spec_name(ctx, action);
    if (!file) return other("GoToR");
    RemoteDestination destination;
    if (const Object* stored = action.get("D")) {
      Resolved d = ctx.source->resolve(*stored);
      bool usable = false;
      if (d && d->as_array()) {
        const Array& items = *d->as_array();
        if (!items.empty()) {
          Resolved first = ctx.source->resolve(items[0]);
          auto page = first ? first->as_integer() : std::nullopt;
          if (page && *page >= 0) {
            std::optional<std::string> view_name;
            if (items.size() > 1) {
              Resolved name = ctx.source->resolve(items[1]);
              if (name && name->as_name()) view_name = name->as_name()->bytes;
            }
            destination =
                ExplicitRemoteDestination{*page, view_from(view_name, read_view_numbers(ctx, items))};
            usable = true;
          }
        }
      } else if (d && d->as_string() && d->as_string()->bytes.size() <= kMaxRemoteName) {
        std::string text = decode_text(d->as_string()->bytes);
        if (!text.empty() && text.size() <= kMaxRemoteName) {
          destination = NamedRemoteDestination{std::move(text)};
          usable = true;
        }
      } else if (d && d->as_name() && d->as_name()->bytes.size() <= kMaxRemoteName) {
        std::string text = lossy_utf8(d->as_name()->bytes);
        if (!text.empty() && text.size() <= kMaxRemoteName) {
          destination = NamedRemoteDestination{std::move(text)};
          usable = true;
        }
      }
      if (!usable) return other("GoToR");
    }
    return RemoteAction{std::move(*file), std::move(destination), read_new_window(ctx, action), false};
  }
  if (*type == "Launch") {
    if (action.contains("Win")) return other("Launch");
    auto file = file_spec_name(ctx, action);
    if (!file) return other("Launch");
    auto new_window = read_new_window(ctx, action);
    std::string path = *file;
    if (path.find('/') == std::string::npos) std::replace(path.begin(), path.end(), '\\', '/');
    std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string lower = last;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (last.size() < 5 || !lower.ends_with(".pdf")) return other("Launch");
    return RemoteAction{std::move(path), std::monostate{}, new_window, true};
  }
  if (*type == "SetOCGState") {
    SetOcgStateAction result;
    Resolved state = ctx.source->resolve(action.get("State"));
    if (const Array* items = state.array()) {
      std::optional<OcgStateEntry::State> current;
      std::size_t count = std::min(items->size(), kMaxStateElements);
      for (std::size_t i = 0; i < count; ++i) {
        const Object& item = (*items)[i];
        if (item.is_name("ON")) current = OcgStateEntry::State::On;
        else if (item.is_name("OFF")) current = OcgStateEntry::State::Off;
        else if (item.is_name("Toggle")) current = OcgStateEntry::State::Toggle;
        else if (item.as_name()) current.reset();
        else if (auto ref = item.as_reference(); ref && current)
          result.entries.push_back({*current, ref->number, ref->generation});
      }
    }
    Resolved preserve = ctx.source->resolve(action.get("PreserveRB"));
    result.preserve_rb = (preserve ? preserve->as_bool() : std::nullopt).value_or(true);
    return result;
  }
  // Any other type is only named; the raw name bytes are what the budget pays for.
  const Object* s = action.get("S");
  Resolved raw = ctx.source->resolve(s);
  std::string_view bytes =
      raw && raw->as_name() ? std::string_view(raw->as_name()->bytes) : std::string_view(*type);
  if (budget < bytes.size()) return other("");
  return other(budgeted_lossy_text(bytes, budget).value_or(std::string()));
}

}  // namespace tarvel::inspect
