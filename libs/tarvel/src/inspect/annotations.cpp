// Annotations of every page: comment records, file attachments and links. Link scripts are
// read as text only, under a per-document allowance; nothing is ever run.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

constexpr std::uint64_t kRecordLimit = 67108864;
constexpr std::uint64_t kRecordCharge = 360;
constexpr std::uint64_t kScriptAllowance = 4194304;
constexpr std::uint64_t kMaxScript = 262144;
constexpr std::size_t kMaxQuadElements = 8192;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Key for the IEEE 754 total order of 32-bit floats.
std::int32_t total_order_key(float f) {
  std::int32_t bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

bool big_or_bad(float v) { return !std::isfinite(v) || std::fabs(v) >= 10000000.0f; }

float parse_float_token(std::string_view token) {
  float value = 0;
  // A sign of its own is allowed before the number, as in the file's own number syntax.
  if (token.starts_with('+') && token.size() > 1 && token[1] != '-' && token[1] != '+')
    token.remove_prefix(1);
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || std::isnan(value)) return 0;
  return value;
}

// The array's elements read directly as numbers, when it has one of the sizes wanted (checked
// first, so a long shared array costs nothing).
[[nodiscard]] std::optional<std::vector<float>> direct_numbers(const Resolved& value,
                                                               std::initializer_list<std::size_t> sizes) {
  const Array* items = value.array();
  if (!items || std::find(sizes.begin(), sizes.end(), items->size()) == sizes.end()) return std::nullopt;
  std::vector<float> out;
  for (const Object& item : *items) {
    auto n = number_of(item);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::string normalise_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string reformat_date(const std::string& text) {
  std::string_view rest = text;
  while (rest.starts_with("D:")) rest.remove_prefix(2);
  if (rest.size() < 12) return text;
  for (int i = 0; i < 12; ++i)
    if (rest[i] < '0' || rest[i] > '9') return text;
  if (rest.size() > 12 && (static_cast<unsigned char>(rest[12]) & 0xC0) == 0x80) return text;
  return fmt::format("{}-{}-{} {}:{}", rest.substr(0, 4), rest.substr(4, 2), rest.substr(6, 2),
                     rest.substr(8, 2), rest.substr(10, 2));
}

struct LinkState {
  std::uint64_t allowance = kScriptAllowance;
  bool noted = false;
  RefSet failed;
  RefMap<std::string> decoded;
  RefSet dropped_quads;
};

struct Visit {
  std::uint64_t page;
  std::uint64_t index;
  Object element;
};

class AnnotationReader {
 public:
  AnnotationReader(InspectContext& ctx, InspectionReport& report, std::uint64_t& budget)
      : ctx_(ctx), src_(*ctx.source), report_(report), budget_(budget) {}

  void run() {
    std::vector<std::pair<std::uint64_t, ObjectId>> pages;
    for (const auto& [ref, index] : ctx_.page_index_by_ref) pages.emplace_back(index, ref);
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Visit> visits;
    RefSet walked_arrays;
    for (const auto& [page_index, page_ref] : pages) {
      Resolved page = src_.dictionary(page_ref);
      if (!page) continue;
      const Object* stored = page.dict()->get("Annots");
      if (!stored) continue;
      if (auto ref = stored->as_reference())
        if (!walked_arrays.insert(*ref).second) continue;
      Resolved annots = src_.resolve(*stored);
      const Array* items = annots.array();
      if (!items) continue;
      for (std::size_t pos = 0; pos < items->size(); ++pos) {
        const Object& element = (*items)[pos];
        if (auto ref = element.as_reference()) {
          if (!positions_.try_emplace(*ref, std::make_pair(page_index, pos)).second) continue;
        }
        visits.push_back({page_index, pos, element});
      }
    }
    for (const Visit& visit : visits) visit_one(visit);
    finish();
  }

 private:
  void visit_one(const Visit& visit) {
    Resolved annot = src_.resolve(visit.element);
    const Dictionary* dict = annot.dict();
    if (!dict) return;
    if (const Object* type = dict->get("Type")) {
      Resolved t = src_.resolve(*type);
      if (t && !t->is_null() && !t->is_name("Annot")) return;
    }
    auto subtype = name_value(ctx_, *dict, "Subtype");
    if (!subtype) return;
    static constexpr std::string_view kSkipped[] = {
        "3D", "Popup", "Movie", "Widget", "Screen", "TrapNet", "RichMedia", "Watermark", "PrinterMark"};
    if (std::find(std::begin(kSkipped), std::end(kSkipped), *subtype) != std::end(kSkipped)) return;
    if (*subtype == "Link") return read_link(visit, annot);
    if (*subtype == "FileAttachment") read_attachment(visit, annot);
    if (records_full_) return;
    read_comment(visit, annot, *subtype);
  }

  void read_attachment(const Visit& visit, const Resolved& annot) {
    AttachmentInfo info;
    Resolved spec = src_.child(annot, "FS");
    const Dictionary* fs = spec.dict();
    std::optional<std::string> name;
    if (fs) {
      info.size = attachment_size(src_, spec);
      name = budgeted_text(text_value_budgeted(ctx_, *fs, "UF", budget_));
      if (!name) name = budgeted_text(text_value_budgeted(ctx_, *fs, "F", budget_));
    }
    if (!name) name = budgeted_text(text_value_budgeted(ctx_, *annot.dict(), "Contents", budget_));
    info.file_name = name ? std::move(*name) : std::string("attachment");
    if (fs) {
      info.description = budgeted_text(text_value_budgeted(ctx_, *fs, "Desc", budget_));
      info.has_description_key = fs->contains("Desc");
    }
    info.origin = AnnotationOrigin{visit.page, visit.index};
    report_.attachments.push_back(std::move(info));
  }

  [[nodiscard]] std::optional<Rgb> read_color(const Resolved& annot, const std::string& subtype) {
    const Dictionary& dict = *annot.dict();
    bool free_text = subtype == "FreeText";
    std::optional<Rgb> color;
    Resolved c = src_.child(annot, "C");
    if (const Array* items = c.array()) {
      if (items->size() == 3) {
        Rgb rgb{};
        bool direct = true;
        for (int i = 0; i < 3; ++i) {
          const Object& item = (*items)[i];
          if (item.is_reference() || !color_component(item)) direct = false;
          Resolved v = src_.resolve(item);
          rgb[i] = v ? color_component(*v).value_or(0.0f) : 0.0f;
        }
        if (!free_text && direct && !big_or_bad(rgb[0]) && !big_or_bad(rgb[1]) && !big_or_bad(rgb[2]))
          for (float& v : rgb) v = std::clamp(v, 0.0f, 1.0f);
        color = rgb;
      } else if (!free_text && (items->size() == 1 || items->size() == 4)) {
        std::optional<Rgb> rgb;
        if (items->size() == 1) {
          if (auto g = color_component((*items)[0])) rgb = Rgb{*g, *g, *g};
        } else {
          float v[4];
          bool refs = false;
          for (int i = 0; i < 4; ++i) {
            if ((*items)[i].is_reference()) refs = true;
            v[i] = color_component((*items)[i]).value_or(0.0f);
          }
          if (!refs) rgb = Rgb{(1 - v[0]) * (1 - v[3]), (1 - v[1]) * (1 - v[3]), (1 - v[2]) * (1 - v[3])};
        }
        if (rgb && !big_or_bad((*rgb)[0]) && !big_or_bad((*rgb)[1]) && !big_or_bad((*rgb)[2])) {
          for (float& x : *rgb) x = std::clamp(x, 0.0f, 1.0f);
          color = rgb;
        }
      }
    }
    if (free_text) {
      if (auto da = text_value(ctx_, dict, "DA")) {
        auto tokens = split_white(*da);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          if (tokens[i] != "rg") continue;
          if (i >= 3)
            color = Rgb{parse_float_token(tokens[i - 3]), parse_float_token(tokens[i - 2]),
                        parse_float_token(tokens[i - 1])};
          break;
        }
      }
    }
    return color;
  }

  void read_comment(const Visit& visit, const Resolved& annot, const std::string& subtype) {
    const Dictionary& dict = *annot.dict();
    std::uint64_t precheck = 0;
    for (std::string_view key : {"T", "Contents", "M", "NM", "State", "DA"}) {
      Resolved v = src_.resolve(dict.get(key));
      if (!v) continue;
      if (const PdfString* s = v->as_string()) precheck = sat_add(precheck, s->bytes.size());
      else if (const Name* n = v->as_name()) precheck = sat_add(precheck, n->bytes.size());
    }
    if (sat_add(total_, precheck) > kRecordLimit) {
      records_full_ = true;
      return;
    }
    AnnotationInfo info;
    info.subtype = subtype;
    info.page = visit.page;
    info.index = visit.index;
    info.rect = rect_of(src_.child(annot, "Rect").get());
    info.color = read_color(annot, subtype);

    Resolved quads = src_.child(annot, "QuadPoints");
    if (const Array* items = quads.array()) info.quad_points = comment_quads(*items);

    const Object* irt = dict.get("IRT");
    Resolved irt_value = src_.resolve(irt);
    if (irt_value.dict()) info.reply_to_name = text_value(ctx_, *irt_value.dict(), "NM");
    if (irt)
      if (auto ref = irt->as_reference())
        if (auto it = positions_.find(*ref); it != positions_.end()) info.reply_to = it->second;

    Resolved qv = src_.child(annot, "QVFillSign");
    if (qv && qv->as_bool() == true) {
      info.fill_sign = true;
    } else if (subtype == "Ink") {
      info.fill_sign = text_value(ctx_, dict, "Subj") == "Signature";
    } else if (subtype == "Stamp") {
      auto name = name_value(ctx_, dict, "Name");
      if (name == "QVDot" || name == "QVLine" || name == "QVCheck" || name == "QVCross" ||
          name == "QVTypedSignature") {
        info.fill_sign = true;
      } else if (name == "QVCustomInitials" || name == "QVCustomSignature") {
        Resolved picture = src_.child(annot, "QVPictureImage");
        info.fill_sign = picture && picture->as_bool() == true;
      }
    } else if (subtype == "FreeText") {
      info.fill_sign = name_value(ctx_, dict, "IT") == "FreeTextTypeWriter";
    }

    std::string_view vertex_key = subtype == "Line"                                 ? "L"
                                  : (subtype == "Polygon" || subtype == "PolyLine") ? "Vertices"
                                                                                    : "";
    if (!vertex_key.empty()) {
      Resolved list = src_.child(annot, vertex_key);
      if (const Array* items = list.array()) {
        for (std::size_t i = 0; i + 1 < items->size(); i += 2)
          info.vertices.push_back(
              {number_of((*items)[i]).value_or(0.0f), number_of((*items)[i + 1]).value_or(0.0f)});
        if (subtype == "Line" && info.vertices.size() != 2) info.vertices.clear();
      }
    }

    if (subtype == "FreeText") {
      auto cl = direct_numbers(src_.child(annot, "CL"), {4, 6});
      auto rd = direct_numbers(src_.child(annot, "RD"), {4});
      bool cl_ok = cl && (cl->size() == 4 || cl->size() == 6) &&
                   std::all_of(cl->begin(), cl->end(), [](float v) { return std::isfinite(v); });
      bool rd_ok = rd && rd->size() == 4 &&
                   std::all_of(rd->begin(), rd->end(), [](float v) { return std::isfinite(v) && !(v < 0); });
      if (cl_ok && rd_ok) {
        Rect4 box{info.rect[0] + (*rd)[0], info.rect[1] + (*rd)[1], info.rect[2] - (*rd)[2],
                  info.rect[3] - (*rd)[3]};
        if (box[2] - box[0] >= 1 && box[3] - box[1] >= 1) {
          info.text_box = box;
          std::size_t points = cl->size() / 2;
          info.vertices.clear();
          for (std::size_t p = 0; p + 1 < points; ++p)
            info.vertices.push_back({(*cl)[2 * p], (*cl)[2 * p + 1]});
        }
      }
    }

    Resolved popup = src_.child(annot, "Popup");
    if (const Dictionary* pd = popup.dict(); pd && name_value(ctx_, *pd, "Subtype") == "Popup") {
      const Object* parent = pd->get("Parent");
      auto self = visit.element.as_reference();
      bool parent_ok = !parent || (self && parent->as_reference() == self);
      Resolved rect = src_.child(popup, "Rect");
      if (parent_ok && rect.array()) {
        if (const auto& box = popup_rect(*rect.array())) {
          PopupInfo p;
          p.rect = *box;
          Resolved open = src_.child(popup, "Open");
          p.open = open && open->as_bool() == true;
          info.popup = p;
        }
      }
    }

    info.author = text_value(ctx_, dict, "T");
    if (auto contents = text_value(ctx_, dict, "Contents"))
      info.contents = normalise_line_ends(std::move(*contents));
    if (auto m = text_value(ctx_, dict, "M")) info.modified = reformat_date(*m);
    info.name = text_value(ctx_, dict, "NM");
    info.group_reply = name_value(ctx_, dict, "RT") == "Group";
    info.state = text_value(ctx_, dict, "State");
    if (!info.state) {
      auto model = text_value(ctx_, dict, "StateModel");
      if (model == "Marked") info.state = "Unmarked";
      else if (model == "Review") info.state = "None";
    }
    Resolved f = src_.child(annot, "F");
    if (f && f->as_integer()) info.locked = (*f->as_integer() & 128) != 0;
    info.intent = name_value(ctx_, dict, "IT");
    if (f) {
      std::optional<std::int64_t> flags = f->as_integer();
      if (!flags)
        if (auto r = f->as_real(); r && !std::isnan(*r)) {
          double t = std::trunc(*r);
          flags = t >= 9.2e18 ? INT64_MAX : t <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(t);
        }
      if (flags && *flags >= 0 && *flags <= 4294967295LL) info.no_rotate = (*flags & 16) != 0;
    }

    std::uint64_t estimate = kRecordCharge;
    for (const auto* text : {&info.author, &info.contents, &info.modified, &info.name, &info.reply_to_name,
                             &info.state, &info.intent})
      if (*text) estimate = sat_add(estimate, (*text)->size());
    estimate = sat_add(estimate, subtype.size());
    estimate = sat_add(estimate, 32 * static_cast<std::uint64_t>(info.quad_points.size()));
    estimate = sat_add(estimate, 8 * static_cast<std::uint64_t>(info.vertices.size()));
    total_ = sat_add(total_, std::max(estimate, precheck));
    if (total_ > kRecordLimit) {
      records_full_ = true;
      return;
    }
    report_.annotations.push_back(std::move(info));
  }

  // The groups of eight finite numbers of a /QuadPoints array. Read once per array: what it
  // gives is charged to every record that copies it, but a long array of anything else would
  // otherwise be read again for every annotation that shares it.
  const std::vector<Quad>& comment_quads(const Array& items) {
    auto [it, fresh] = comment_quads_.try_emplace(&items);
    if (!fresh) return it->second;
    for (std::size_t g = 0; g + 8 <= items.size(); g += 8) {
      Quad q{};
      bool ok = true;
      for (int k = 0; k < 8 && ok; ++k) {
        Resolved v = src_.resolve(items[g + k]);
        auto n = v ? number_of(*v) : std::nullopt;
        if (!n || !std::isfinite(*n)) ok = false;
        else q[k] = *n;
      }
      if (ok) it->second.push_back(q);
    }
    return it->second;
  }

  // A pop-up /Rect: exactly four numbers among its elements, all finite, normalised. Read
  // once per array, as pop-ups may be shared.
  const std::optional<Rect4>& popup_rect(const Array& items) {
    auto [it, fresh] = popup_rects_.try_emplace(&items);
    if (!fresh) return it->second;
    std::vector<float> numbers;
    for (const Object& item : items) {
      Resolved v = src_.resolve(item);
      if (auto n = v ? number_of(*v) : std::nullopt) numbers.push_back(*n);
      if (numbers.size() > 4) break;
    }
    if (numbers.size() == 4 &&
        std::all_of(numbers.begin(), numbers.end(), [](float v) { return std::isfinite(v); }))
      it->second = Rect4{std::min(numbers[0], numbers[2]), std::min(numbers[1], numbers[3]),
                         std::max(numbers[0], numbers[2]), std::max(numbers[1], numbers[3])};
    return it->second;
  }

  // ---- links ----

  void read_link(const Visit& visit, const Resolved& annot) {
    const Dictionary& dict = *annot.dict();
    Resolved action = src_.child(annot, "A");
    const Dictionary* a = action.dict();
    if (a && name_value(ctx_, *a, "S") == "JavaScript") report_.has_javascript = true;
    LinkInfo link;
    link.page = visit.page;
    link.index = visit.index;
    link.rect = rect_of(src_.child(annot, "Rect").get());
    std::optional<ActionInfo> target;
    if (const Object* dest = dict.get("Dest")) {
      auto d = resolve_destination(ctx_, *dest, 0);
      if (!d) return;
      target = GoToAction{*d};
    } else if (!a) {
      return;
    } else if (name_value(ctx_, *a, "S") == "JavaScript") {
      target = script_target(action);
    } else {
      target = inspect_action(ctx_, *a, budget_);
      if (!target) return;
      if (auto* uri = std::get_if<UriAction>(&*target)) uri->uri = joined_uri(std::move(uri->uri));
    }
    link.target = std::move(*target);
    link.quad_points = link_quads(annot, link.rect);
    if (auto* other = std::get_if<OtherAction>(&link.target);
        other && other->type == "JavaScript" && links_.allowance == 0 && !links_.noted) {
      report_.notes.push_back(
          "Link JavaScript sources reached the 4 MiB document inspection limit; remaining JavaScript actions are "
          "unavailable.");
      links_.noted = true;
    }
    report_.links.push_back(std::move(link));
  }

  ActionInfo script_target(const Resolved& action) {
    if (links_.allowance == 0) return OtherAction{"JavaScript"};
    Resolved js = src_.child(action, "JS");
    std::string text;
    if (js && js->as_stream()) {
      auto id = js.via();
      if (id && links_.failed.contains(*id)) return OtherAction{"JavaScript"};
      if (auto it = id ? links_.decoded.find(*id) : links_.decoded.end(); it != links_.decoded.end()) {
        text = it->second;
      } else {
        auto data = src_.decode_stream(*js->as_stream(), kMaxScript);
        if (!data) {
          if (id) links_.failed.insert(*id);
          return OtherAction{"JavaScript"};
        }
        text = decode_text(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        if (id) links_.decoded.emplace(*id, text);
      }
    } else if (js && js->as_string() && js->as_string()->bytes.size() <= kMaxScript) {
      text = decode_text(js->as_string()->bytes);
    } else {
      return OtherAction{"JavaScript"};
    }
    if (links_.allowance < text.size()) {
      links_.allowance = 0;
      return OtherAction{"JavaScript"};
    }
    links_.allowance -= text.size();
    return JavaScriptAction{std::move(text)};
  }

  std::string joined_uri(std::string uri) {
    if (!report_.base_uri) return uri;
    auto joined = join_uri(*report_.base_uri, uri);
    if (!joined) return uri;
    std::uint64_t extra = joined->size() > uri.size() ? joined->size() - uri.size() : 0;
    if (budget_ < extra) return uri;
    budget_ -= extra;
    return std::move(*joined);
  }

  std::vector<Quad> link_quads(const Resolved& annot, const Rect4& rect) {
    const Object* stored = annot.dict()->get("QuadPoints");
    if (!stored) return {};
    auto ref = stored->as_reference();
    if (ref) {
      if (budget_ <= 31 || links_.dropped_quads.contains(*ref)) return {};
    } else if (budget_ < 32) {
      return {};
    }
    Resolved value = src_.resolve(*stored);
    const Array* items = value.array();
    if (!items) return {};
    const LinkQuads& parsed = link_quad_array(*items);
    // Every point within the rectangle widened by 0.01: the extremes are.
    if (!parsed.usable || !(parsed.min_x >= rect[0] - 0.01f && parsed.max_x <= rect[2] + 0.01f &&
                            parsed.min_y >= rect[1] - 0.01f && parsed.max_y <= rect[3] + 0.01f))
      return {};
    std::vector<Quad> quads = parsed.quads;
    std::uint64_t cost = 32 * static_cast<std::uint64_t>(quads.size());
    if (budget_ < cost) {
      if (ref) links_.dropped_quads.insert(*ref);
      return {};
    }
    budget_ -= cost;
    return quads;
  }

  struct LinkQuads {
    bool usable = false;
    float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    std::vector<Quad> quads;  // the quads that are not degenerate
  };

  // A link /QuadPoints array read once, whatever the number of links that share it.
  const LinkQuads& link_quad_array(const Array& items) {
    auto [it, fresh] = link_quads_.try_emplace(&items);
    LinkQuads& out = it->second;
    if (!fresh) return out;
    if (items.size() > kMaxQuadElements || items.empty() || items.size() % 8 != 0) return out;
    std::vector<float> numbers;
    for (const Object& item : items) {
      Resolved v = src_.resolve(item);
      auto n = v ? number_of(*v) : std::nullopt;
      if (!n || !std::isfinite(*n)) return out;
      numbers.push_back(*n);
    }
    out.usable = true;
    out.min_x = out.max_x = numbers[0];
    out.min_y = out.max_y = numbers[1];
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
      out.min_x = std::min(out.min_x, numbers[i]);
      out.max_x = std::max(out.max_x, numbers[i]);
      out.min_y = std::min(out.min_y, numbers[i + 1]);
      out.max_y = std::max(out.max_y, numbers[i + 1]);
    }
    std::vector<Quad>& quads = out.quads;
    for (std::size_t q = 0; q < numbers.size(); q += 8) {
      double p[4][2];
      for (int k = 0; k < 4; ++k) p[k][0] = numbers[q + 2 * k], p[k][1] = numbers[q + 2 * k + 1];
      auto collinear = [&](int a, int b, int c) {
        double bx = p[b][0] - p[a][0], by = p[b][1] - p[a][1];
        double cx = p[c][0] - p[a][0], cy = p[c][1] - p[a][1];
        double cross = std::fabs(bx * cy - by * cx);
        double s1 = std::hypot(bx, by), s2 = std::hypot(cx, cy);
        double s3 = std::hypot(p[c][0] - p[b][0], p[c][1] - p[b][1]);
        return !(cross > 0.01 * std::max({s1, s2, s3}));
      };
      if (collinear(0, 1, 2) && collinear(0, 1, 3) && collinear(0, 2, 3) && collinear(1, 2, 3)) continue;
      Quad quad;
      std::copy(numbers.begin() + static_cast<std::ptrdiff_t>(q),
                numbers.begin() + static_cast<std::ptrdiff_t>(q + 8), quad.begin());
      quads.push_back(quad);
    }
    return out;
  }

  // ---- after the walk ----

  void finish() {
    auto& list = report_.annotations;
    std::stable_sort(list.begin(), list.end(), [](const AnnotationInfo& a, const AnnotationInfo& b) {
      if (a.page != b.page) return a.page < b.page;
      return total_order_key(a.rect[3]) > total_order_key(b.rect[3]);
    });
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i) at[{list[i].page, list[i].index}] = i;
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> parent(list.size(), kNone);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].reply_to) continue;
      auto it = at.find(*list[i].reply_to);
      if (it != at.end() && it->second != i) parent[i] = it->second;
    }
    enum Mark : std::uint8_t { Unknown, Good, Bad };
    std::vector<Mark> mark(list.size(), Unknown);
    std::vector<std::size_t> on_path_at(list.size(), kNone);
    for (std::size_t start = 0; start < list.size(); ++start) {
      if (mark[start] != Unknown) continue;
      std::vector<std::size_t> path;
      std::size_t cur = start;
      Mark result;
      while (true) {
        if (mark[cur] != Unknown) {
          result = mark[cur];
          break;
        }
        if (on_path_at[cur] != kNone) {
          result = Bad;
          break;
        }
        if (parent[cur] == kNone) {
          path.push_back(cur);
          result = Good;
          break;
        }
        on_path_at[cur] = path.size();
        path.push_back(cur);
        cur = parent[cur];
      }
      for (std::size_t r : path) {
        mark[r] = result;
        on_path_at[r] = kNone;
      }
    }
    for (std::size_t i = 0; i < list.size(); ++i)
      if (parent[i] == kNone || mark[i] == Bad) list[i].reply_to.reset(), parent[i] = kNone;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].group_reply && list[i].reply_to && list[i].reply_to->first != list[i].page) {
        list[i].reply_to.reset();
        list[i].reply_to_name.reset();
        parent[i] = kNone;
      }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].subtype != "Caret" || !list[i].group_reply || !list[i].reply_to) continue;
      if (!list[i].contents || list[i].contents->empty()) continue;
      std::size_t cur = i;
      std::optional<std::size_t> root;
      for (int steps = 0; steps < 63; ++steps) {
        std::size_t next = parent[cur];
        if (next == kNone) break;
        if (!(list[next].group_reply && list[next].reply_to)) {
          root = next;
          break;
        }
        cur = next;
      }
      if (!root) continue;
      AnnotationInfo& target = list[*root];
      if (target.subtype == "StrikeOut" && (!target.contents || target.contents->empty()))
        target.contents = list[i].contents;
    }
  }

  InspectContext& ctx_;
  DocumentSource& src_;
  InspectionReport& report_;
  std::uint64_t& budget_;
  RefMap<std::pair<std::uint64_t, std::uint64_t>> positions_;
  std::uint64_t total_ = 0;
  bool records_full_ = false;
  LinkState links_;
  std::unordered_map<const void*, std::vector<Quad>, SeededHash> comment_quads_;
  std::unordered_map<const void*, std::optional<Rect4>, SeededHash> popup_rects_;
  std::unordered_map<const void*, LinkQuads, SeededHash> link_quads_;
};

}  // namespace

void inspect_annotations(InspectContext& ctx, InspectionReport& report, std::uint64_t& content_budget) {
  AnnotationReader(ctx, report, content_budget).run();
}

}  // namespace tarvel::inspect
