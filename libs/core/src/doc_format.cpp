// Document formats: validation, JSON form, description and the result of applying one.

#include "quilo/core/doc_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

constexpr std::size_t kMaxFontChars = 64;
constexpr std::size_t kMaxHeadingSizes = 3;
constexpr std::size_t kMaxObjects = 20;
constexpr std::size_t kMaxWhich = 500;
constexpr std::size_t kMaxColumns = 63;

constexpr std::string_view kTableMessage = "a table takes width_percent and/or column_widths_percent";
constexpr std::string_view kColumnsMessage = "column_widths_percent: a positive share per column";
constexpr std::string_view kPictureMessage = "a picture takes one of scale, width_in or width_percent";

CoreError invalid(std::string_view text) { return CoreError::invalid(std::string(text)); }

// Half away from zero; a negative zero comes out as zero.
double round_to(double value, double scale) { return std::round(value * scale) / scale + 0.0; }

// The shortest decimal text that reads back as the same number.
std::string shortest(double value) { return fmt::format("{}", value); }

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : text::code_points(s)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else text::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

[[nodiscard]] Result<double> bounded(double value, double low, double high, std::string_view label,
                                     double scale = 100) {
  if (!std::isfinite(value) || value < low || value > high)
    return std::unexpected(CoreError::invalid(
        fmt::format("{} {} is outside {} to {}", label, shortest(value), shortest(low), shortest(high))));
  return round_to(value, scale);
}

[[nodiscard]] Result<void> bound_field(std::optional<double>& field, double low, double high,
                                       std::string_view label, double scale = 100) {
  if (!field) return {};
  auto v = bounded(*field, low, high, label, scale);
  if (!v) return std::unexpected(std::move(v).error());
  field = *v;
  return {};
}

[[nodiscard]] Result<void> check_font(std::optional<std::string>& font, std::string_view label) {
  if (!font) return {};
  std::string name(text::trim_white_space(*font));
  if (name.empty()) {
    font.reset();
    return {};
  }
  bool ok = text::count_code_points(name) <= kMaxFontChars;
  for (char32_t c : text::code_points(name))
    if (!(text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.' ||
          c == U'&'))
      ok = false;
  if (!ok)
    return std::unexpected(
        CoreError::invalid(fmt::format("{} {} isn't a font name", label, quote_text(name))));
  font = std::move(name);
  return {};
}

[[nodiscard]] Result<void> check_choice(std::optional<std::string>& field, std::string_view label,
                                        std::initializer_list<std::string_view> allowed) {
  if (!field) return {};
  std::string value = text::to_lower(text::trim_white_space(*field));
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
    std::string list;
    for (std::string_view a : allowed) {
      if (!list.empty()) list += ", ";
      list += a;
    }
    return std::unexpected(
        CoreError::invalid(fmt::format("{} {} isn't one of {}", label, quote_text(value), list)));
  }
  field = std::move(value);
  return {};
}

[[nodiscard]] Result<ObjectSize> check_object(ObjectSize o) {
  o.kind = text::to_lower(text::trim_white_space(o.kind));
  if (o.which.size() > kMaxWhich || std::find(o.which.begin(), o.which.end(), 0u) != o.which.end())
    return std::unexpected(invalid("which numbers pictures or tables from 1"));
  std::sort(o.which.begin(), o.which.end());
  o.which.erase(std::unique(o.which.begin(), o.which.end()), o.which.end());
  if (auto r = bound_field(o.scale, 0.05, 10, "scale", 1000); !r) return std::unexpected(r.error());
  if (auto r = bound_field(o.width_in, 0.1, 30, "width_in", 1000); !r) return std::unexpected(r.error());
  if (auto r = bound_field(o.width_percent, 1, 100, "width_percent", 1000); !r)
    return std::unexpected(r.error());
  if (o.kind != "image" && o.kind != "table")
    return std::unexpected(
        CoreError::invalid(fmt::format("kind {} isn't image or table", quote_text(o.kind))));
  if (o.kind == "table") {
    if (o.scale || o.width_in) return std::unexpected(invalid(kTableMessage));
    if (auto& columns = o.column_widths_percent) {
      double sum = 0;
      bool ok = !columns->empty() && columns->size() <= kMaxColumns;
      for (double w : *columns) {
        if (!std::isfinite(w) || w <= 0) ok = false;
        sum += w;
      }
      if (!ok || !(sum >= 1 && sum <= 200)) return std::unexpected(invalid(kColumnsMessage));
      for (double& w : *columns) w = round_to(w * 100 / sum, 100);
    }
    if (!o.width_percent && !o.column_widths_percent) return std::unexpected(invalid(kTableMessage));
  } else {
    int sizes = (o.scale ? 1 : 0) + (o.width_in ? 1 : 0) + (o.width_percent ? 1 : 0);
    if (sizes != 1 || o.column_widths_percent) return std::unexpected(invalid(kPictureMessage));
  }
  return o;
}

// ---- JSON ----

using ReadError = std::expected<void, std::string>;

const JsonValue* member(const JsonValue& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

[[nodiscard]] ReadError read_number(const JsonValue& obj, const char* key, std::optional<double>& out) {
  const JsonValue* v = member(obj, key);
  if (!v) return {};
  if (!v->is_number())
    return std::unexpected(fmt::format("{} must be a number, not {}", key, v->type_name()));
  out = v->get<double>();
  return {};
}

[[nodiscard]] ReadError read_text(const JsonValue& obj, const char* key, std::optional<std::string>& out) {
  const JsonValue* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string())
    return std::unexpected(fmt::format("{} must be a string, not {}", key, v->type_name()));
  out = v->get<std::string>();
  return {};
}

[[nodiscard]] ReadError read_numbers(const JsonValue& obj, const char* key,
                                     std::optional<std::vector<double>>& out) {
  const JsonValue* v = member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return std::unexpected(fmt::format("{} must be an array, not {}", key, v->type_name()));
  std::vector<double> numbers;
  for (const auto& item : *v) {
    if (!item.is_number())
      return std::unexpected(fmt::format("{} must hold numbers, not {}", key, item.type_name()));
    numbers.push_back(item.get<double>());
  }
  out = std::move(numbers);
  return {};
}

[[nodiscard]] std::expected<ObjectSize, std::string> read_object(const JsonValue& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("objects must hold objects, not {}", v.type_name()));
  ObjectSize o;
  std::optional<std::string> kind;
  if (auto r = read_text(v, "kind", kind); !r) return std::unexpected(r.error());
  o.kind = kind.value_or("");
  if (const JsonValue* which = member(v, "which")) {
    if (!which->is_array())
      return std::unexpected(fmt::format("which must be an array, not {}", which->type_name()));
    for (const auto& n : *which) {
      if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 0xFFFFFFFFull)
        return std::unexpected("which must hold whole numbers from 0 to 4294967295");
      o.which.push_back(static_cast<std::uint32_t>(n.get<std::uint64_t>()));
    }
  }
  for (auto [key, field] : {std::pair{"scale", &o.scale}, std::pair{"width_in", &o.width_in},
                            std::pair{"width_percent", &o.width_percent}})
    if (auto r = read_number(v, key, *field); !r) return std::unexpected(r.error());
  if (auto r = read_numbers(v, "column_widths_percent", o.column_widths_percent); !r)
    return std::unexpected(r.error());
  return o;
}

void put_number(Json& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = *v;
}

// ---- description ----

std::string numbers_joined(const std::vector<std::uint32_t>& which) {
  std::string out;
  for (auto n : which) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

std::string object_phrase(const ObjectSize& o) {
  bool image = o.kind == "image";
  std::string what;
  if (o.which.empty()) what = image ? "pictures" : "tables";
  else if (o.which.size() == 1) what = fmt::format("{} {}", image ? "figure" : "table", o.which[0]);
  else what = fmt::format("{} {}", image ? "figures" : "tables", numbers_joined(o.which));
  std::vector<std::string> sizes;
  if (o.scale) sizes.push_back(compact_number(*o.scale) + "\u00D7");
  if (o.width_in) sizes.push_back(compact_number(*o.width_in) + "\" wide");
  if (o.width_percent) sizes.push_back(compact_number(*o.width_percent) + "% wide");
  if (o.column_widths_percent) {
    std::string columns;
    for (double w : *o.column_widths_percent) {
      if (!columns.empty()) columns += '/';
      columns += compact_number(w) + "%";
    }
    sizes.push_back("columns " + columns);
  }
  return fmt::format("{} {}", what, fmt::join(sizes, ", "));
}

}  // namespace

Result<DocFormat> DocFormat::validate() const {
  DocFormat f = *this;
  QUILO_TRY_VOID(check_font(f.body_font, "body_font"));
  QUILO_TRY_VOID(check_font(f.heading_font, "heading_font"));
  QUILO_TRY_VOID(bound_field(f.font_size_pt, 6, 72, "font_size_pt"));
  if (f.heading_sizes_pt) {
    if (f.heading_sizes_pt->size() > kMaxHeadingSizes)
      return std::unexpected(invalid("heading_sizes_pt has at most 3 sizes"));
    for (double& size : *f.heading_sizes_pt) size = QUILO_TRY(bounded(size, 6, 96, "heading size"));
    if (f.heading_sizes_pt->empty()) f.heading_sizes_pt.reset();
  }
  QUILO_TRY_VOID(bound_field(f.line_spacing, 0.8, 4, "line_spacing"));
  QUILO_TRY_VOID(bound_field(f.space_before_pt, 0, 96, "space_before_pt"));
  QUILO_TRY_VOID(bound_field(f.space_after_pt, 0, 96, "space_after_pt"));
  QUILO_TRY_VOID(check_choice(f.alignment, "alignment", {"left", "justify", "center", "right"}));
  QUILO_TRY_VOID(bound_field(f.first_line_indent_in, 0, 3, "first_line_indent_in"));
  if (f.margins_in) {
    Margins& m = *f.margins_in;
    QUILO_TRY_VOID(bound_field(m.top, 0, 4, "top margin"));
    QUILO_TRY_VOID(bound_field(m.right, 0, 4, "right margin"));
    QUILO_TRY_VOID(bound_field(m.bottom, 0, 4, "bottom margin"));
    QUILO_TRY_VOID(bound_field(m.left, 0, 4, "left margin"));
    if (!m.top && !m.right && !m.bottom && !m.left) f.margins_in.reset();
  }
  QUILO_TRY_VOID(check_choice(f.page_size, "page_size", {"letter", "a4"}));
  if (f.objects) {
    if (f.objects->size() > kMaxObjects) return std::unexpected(invalid("at most 20 sizings at once"));
    for (ObjectSize& o : *f.objects) o = QUILO_TRY(check_object(std::move(o)));
    if (f.objects->empty()) f.objects.reset();
  }
  return f;
}

bool DocFormat::is_empty() const noexcept {
  return !body_font && !heading_font && !font_size_pt && !heading_sizes_pt && !line_spacing &&
         !space_before_pt && !space_after_pt && !alignment && !first_line_indent_in && !margins_in &&
         !page_size && !objects;
}

Json doc_format_to_json(const DocFormat& f) {
  Json j = Json::object();
  if (f.body_font) j["body_font"] = *f.body_font;
  if (f.heading_font) j["heading_font"] = *f.heading_font;
  put_number(j, "font_size_pt", f.font_size_pt);
  if (f.heading_sizes_pt) j["heading_sizes_pt"] = *f.heading_sizes_pt;
  put_number(j, "line_spacing", f.line_spacing);
  put_number(j, "space_before_pt", f.space_before_pt);
  put_number(j, "space_after_pt", f.space_after_pt);
  if (f.alignment) j["alignment"] = *f.alignment;
  put_number(j, "first_line_indent_in", f.first_line_indent_in);
  if (f.margins_in) {
    Json m = Json::object();
    put_number(m, "top", f.margins_in->top);
    put_number(m, "right", f.margins_in->right);
    put_number(m, "bottom", f.margins_in->bottom);
    put_number(m, "left", f.margins_in->left);
    j["margins_in"] = std::move(m);
  }
  if (f.page_size) j["page_size"] = *f.page_size;
  if (f.objects) {
    Json list = Json::array();
    for (const ObjectSize& o : *f.objects) {
      Json item = Json::object();
      item["kind"] = o.kind;
      if (!o.which.empty()) item["which"] = o.which;
      put_number(item, "scale", o.scale);
      put_number(item, "width_in", o.width_in);
      put_number(item, "width_percent", o.width_percent);
      if (o.column_widths_percent) item["column_widths_percent"] = *o.column_widths_percent;
      list.push_back(std::move(item));
    }
    j["objects"] = std::move(list);
  }
  return j;
}

std::expected<DocFormat, std::string> doc_format_from_json(const JsonValue& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("a format is an object, not {}", v.type_name()));
  DocFormat f;
  for (auto [key, field] : {std::pair{"body_font", &f.body_font}, std::pair{"heading_font", &f.heading_font},
                            std::pair{"alignment", &f.alignment}, std::pair{"page_size", &f.page_size}})
    if (auto r = read_text(v, key, *field); !r) return std::unexpected(r.error());
  for (auto [key, field] :
       {std::pair{"font_size_pt", &f.font_size_pt}, std::pair{"line_spacing", &f.line_spacing},
        std::pair{"space_before_pt", &f.space_before_pt}, std::pair{"space_after_pt", &f.space_after_pt},
        std::pair{"first_line_indent_in", &f.first_line_indent_in}})
    if (auto r = read_number(v, key, *field); !r) return std::unexpected(r.error());
  if (auto r = read_numbers(v, "heading_sizes_pt", f.heading_sizes_pt); !r) return std::unexpected(r.error());
  if (const JsonValue* m = member(v, "margins_in")) {
    if (!m->is_object())
      return std::unexpected(fmt::format("margins_in must be an object, not {}", m->type_name()));
    Margins margins;
    for (auto [key, field] : {std::pair{"top", &margins.top}, std::pair{"right", &margins.right},
                              std::pair{"bottom", &margins.bottom}, std::pair{"left", &margins.left}})
      if (auto r = read_number(*m, key, *field); !r) return std::unexpected(r.error());
    f.margins_in = margins;
  }
  if (const JsonValue* list = member(v, "objects")) {
    if (!list->is_array())
      return std::unexpected(fmt::format("objects must be an array, not {}", list->type_name()));
    std::vector<ObjectSize> objects;
    for (const auto& item : *list) {
      auto o = read_object(item);
      if (!o) return std::unexpected(o.error());
      objects.push_back(std::move(*o));
    }
    f.objects = std::move(objects);
  }
  return f;
}

std::string compact_number(double value) {
  std::string s = fmt::format("{:.2f}", value);
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
  }
  return s;
}

Json format_event_to_json(const FormatEvent& event) {
  Json j = Json::object();
  j["draft_id"] = event.draft_id;
  j["format"] = doc_format_to_json(event.format);
  j["summary"] = event.summary;
  return j;
}

std::string describe_doc_format(const DocFormat& f) {
  std::vector<std::string> parts;
  if (f.body_font && f.font_size_pt)
    parts.push_back(fmt::format("{} {} pt", *f.body_font, compact_number(*f.font_size_pt)));
  else if (f.body_font) parts.push_back(*f.body_font);
  else if (f.font_size_pt) parts.push_back(compact_number(*f.font_size_pt) + " pt text");
  if (f.heading_font) parts.push_back("headings in " + *f.heading_font);
  if (f.heading_sizes_pt) {
    std::string sizes;
    for (double s : *f.heading_sizes_pt) {
      if (!sizes.empty()) sizes += '/';
      sizes += compact_number(s);
    }
    parts.push_back(fmt::format("headings {} pt", sizes));
  }
  if (f.line_spacing) {
    std::string n = compact_number(*f.line_spacing);
    if (n == "1") parts.push_back("single spacing");
    else if (n == "1.5") parts.push_back("1.5 spacing");
    else if (n == "2") parts.push_back("double spacing");
    else parts.push_back(n + " line spacing");
  }
  if (f.space_before_pt) parts.push_back(compact_number(*f.space_before_pt) + " pt before paragraphs");
  if (f.space_after_pt) parts.push_back(compact_number(*f.space_after_pt) + " pt after paragraphs");
  if (f.alignment)
    parts.push_back(*f.alignment == "justify" ? std::string("justified") : *f.alignment + "-aligned");
  if (f.first_line_indent_in)
    parts.push_back(compact_number(*f.first_line_indent_in) + "\" first-line indent");
  if (f.margins_in) {
    const Margins& m = *f.margins_in;
    bool even = m.top && m.right && m.bottom && m.left && *m.top == *m.right && *m.top == *m.bottom &&
                *m.top == *m.left;
    parts.push_back(even ? compact_number(*m.top) + "\" margins" : std::string("margins changed"));
  }
  if (f.page_size) parts.push_back(*f.page_size == "a4" ? "A4" : "Letter");
  if (f.objects)
    for (const ObjectSize& o : *f.objects) parts.push_back(object_phrase(o));
  return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

AppliedFormat apply_document_format(std::string_view draft_id, const DocFormat& format,
                                    std::string_view prefix) {
  std::string description = describe_doc_format(format);
  Json result = Json::object();
  result["format"] = description;
  result["status"] = "applied; the user can undo it";
  AppliedFormat applied;
  applied.summary_line = fmt::format("{}: {}", prefix, description);
  applied.result = result.dump();
  applied.event = FormatEvent{std::string(draft_id), format, std::move(description)};
  return applied;
}

}  // namespace quilo::core
