// Document-wide facts, page labels, the outline, page transitions and the fixed order in
// which the structure inspection runs its sections.

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "tarvel/inspect/readers.hpp"
#include "tarvel/text/page_labels.hpp"
#include "tarvel/text/text_string.hpp"

namespace tarvel::inspect {

// ---- document facts ----

void read_document_info(InspectContext& ctx, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  report.encrypted = src.is_encrypted();
  Resolved info = src.resolve(src.trailer().get("Info"));
  const Dictionary* dict = info.dict();
  if (!dict) return;
  report.title = text_value(ctx, *dict, "Title");
  report.author = text_value(ctx, *dict, "Author");
  report.subject = text_value(ctx, *dict, "Subject");
  report.keywords = text_value(ctx, *dict, "Keywords");
  report.creator = text_value(ctx, *dict, "Creator");
  report.producer = text_value(ctx, *dict, "Producer");
  report.custom_info = custom_info_entries(ctx, *dict, 256);
}

void read_mark_info(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  Resolved mark = ctx.source->resolve(catalog.get("MarkInfo"));
  report.tagged = false;
  if (!mark.dict()) return;
  Resolved marked = ctx.source->resolve(mark.dict()->get("Marked"));
  report.tagged = marked && marked->as_bool() == true;
}

void read_base_uri(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  report.base_uri.reset();
  Resolved uri = ctx.source->resolve(catalog.get("URI"));
  if (!uri.dict()) return;
  Resolved base = ctx.source->resolve(uri.dict()->get("Base"));
  const PdfString* s = base ? base->as_string() : nullptr;
  if (s && s->bytes.size() <= 8192 && is_valid_utf8(s->bytes)) report.base_uri = s->bytes;
}

void read_open_action(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  Resolved action = src.resolve(catalog.get("OpenAction"));
  if (action.dict() && name_value(ctx, *action.dict(), "S") == "JavaScript") report.has_javascript = true;
  if (!action) return;
  std::optional<Destination> dest;
  if (const Dictionary* dict = action.plain_dict()) {
    if (name_value(ctx, *dict, "S") != "GoTo") return;
    const Object* d = dict->get("D");
    if (!d) return;
    dest = resolve_destination(ctx, *d, 0);
  } else {
    dest = resolve_destination(ctx, *action, 0);
  }
  if (dest && dest->page < ctx.page_refs.size()) report.open_action = dest;
}

// ---- page labels ----

namespace {

constexpr std::uint64_t kLabelWork = 200000;
constexpr std::uint64_t kMaxLabelBytes = 1024;
constexpr std::uint64_t kMaxAllLabels = 4194304;

}  // namespace

void read_page_labels(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  const Object* stored = catalog.get("PageLabels");
  if (!stored) return;
  std::vector<std::string> notes;
  auto fail = [&](const char* reason) {
    report.notes.push_back(fmt::format("Page labels were skipped: {}; using physical page numbers.", reason));
  };
  constexpr const char* kMissing = "a number tree reference is missing or cyclic";
  constexpr const char* kTooMany = "the number tree has too many entries";
  constexpr const char* kTooDeep = "the number tree is too deep";

  Resolved root = src.resolve(*stored);
  if (!root) return fail(kMissing);
  if (!root.dict()) return;

  std::map<std::uint64_t, Resolved> ranges;
  std::uint64_t work = kLabelWork;
  PtrSet visited;
  struct Pending {
    Resolved node;
    unsigned depth;
  };
  std::vector<Pending> stack{{root, 0}};
  while (!stack.empty()) {
    if (work == 0) return fail(kTooMany);
    Pending entry = std::move(stack.back());
    stack.pop_back();
    if (entry.depth > 32) return fail(kTooDeep);
    if (!visited.insert(entry.node.get()).second)
      return fail("the number tree repeats a node or contains a cycle");
    const Dictionary& node = *entry.node.dict();
    --work;
    if (node.contains("Nums")) {
      Resolved nums = src.child(entry.node, "Nums");
      if (!nums) return fail(kMissing);
      if (const Array* items = nums.array()) {
        std::uint64_t n = items->size();
        std::uint64_t cost = n - n / 2;
        if (work < cost) return fail(kTooMany);
        work -= cost;
        for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
          Resolved key = src.resolve((*items)[i]);
          Resolved value = src.resolve((*items)[i + 1]);
          if (!key || !value) return fail(kMissing);
          if (!value.dict()) continue;
          auto start = key->as_integer();
          if (!start || *start < 0) continue;
          if (!value.keep()) value = Resolved(nums.keep(), value.get(), std::nullopt);
          auto [it, fresh] = ranges.insert_or_assign(static_cast<std::uint64_t>(*start), value);
          if (!fresh)
            notes.push_back(fmt::format("a range starts on page {} twice; the later one is used",
                                        static_cast<std::uint64_t>(*start) + 1));
        }
      }
    }
    if (node.contains("Kids")) {
      Resolved kids = src.child(entry.node, "Kids");
      if (!kids) return fail(kMissing);
      const Array* items = kids.array();
      if (!items) continue;
      std::uint64_t k = items->size();
      if (work < k) return fail(kTooMany);
      work -= k;
      std::uint64_t room = stack.size() > kLabelWork ? 0 : kLabelWork - stack.size();
      if (room < k) return fail("the number tree has too many pending nodes");
      if (entry.depth == 32 && k != 0) return fail(kTooDeep);
      for (const Object& kid : *items) {
        Resolved child = src.resolve(kid);
        if (!child) return fail(kMissing);
        if (!child.dict()) continue;
        if (!child.keep()) child = Resolved(kids.keep(), child.get(), std::nullopt);
        stack.push_back({std::move(child), entry.depth + 1});
      }
    }
  }

  struct Range {
    std::uint64_t start;
    std::string prefix;
    std::int64_t first;
    std::optional<std::string> style;
  };
  std::vector<Range> built;
  std::uint64_t prefix_total = 0;
  for (const auto& [start, value] : ranges) {
    const Dictionary& dict = *value.dict();
    Range range{start, {}, 1, std::nullopt};
    if (Resolved st = src.resolve(dict.get("St")); st && st->as_integer() && *st->as_integer() >= 2)
      range.first = *st->as_integer();
    Resolved p = src.resolve(dict.get("P"));
    if (p && (p->as_string() || p->as_name())) {
      const std::string& raw = p->as_string() ? p->as_string()->bytes : p->as_name()->bytes;
      if (raw.size() > 2050) return fail("a raw prefix exceeds 2050 bytes");
      std::string text = p->as_string() ? decode_text(raw) : lossy_utf8(raw);
      range.prefix = std::string(trim_nul(text));
      if (range.prefix.size() > kMaxLabelBytes) return fail("a decoded prefix exceeds 1024 UTF-8 bytes");
      prefix_total += range.prefix.size();
      if (prefix_total > kMaxAllLabels) return fail("decoded prefixes exceed 4 MiB in total");
    }
    if (Resolved s = src.resolve(dict.get("S")); s && s->as_name()) range.style = s->as_name()->bytes;
    built.push_back(std::move(range));
  }

  std::vector<std::pair<std::size_t, std::string>> labels;
  std::uint64_t label_total = 0;
  std::size_t next_range = 0;
  for (std::size_t i = 0; i < report.pages.size(); ++i) {
    while (next_range < built.size() && built[next_range].start <= i) ++next_range;
    if (next_range == 0) continue;
    const Range& range = built[next_range - 1];
    std::string number;
    if (range.style && range.style->size() == 1 &&
        std::string_view("DRrAa").find((*range.style)[0]) != std::string_view::npos) {
      // The first number is a signed 64-bit value: the page number must stay one.
      std::int64_t number_value = 0;
      if (i - range.start > static_cast<std::uint64_t>(INT64_MAX) ||
          __builtin_add_overflow(static_cast<std::int64_t>(i - range.start), range.first, &number_value))
        return fail("a page number overflows");
      std::uint64_t value = static_cast<std::uint64_t>(number_value);
      std::uint64_t room = kMaxLabelBytes - range.prefix.size();
      std::optional<std::string> part;
      switch ((*range.style)[0]) {
        case 'D':
          part = std::to_string(value);
          if (part->size() > room) part.reset();
          break;
        case 'r':
        case 'R': part = roman_page_label(value, room); break;
        default: part = letters_page_label(value, room); break;
      }
      if (!part) {
        std::uint64_t page = range.start == UINT64_MAX ? UINT64_MAX : range.start + 1;
        std::string note = fmt::format(
            "labels from page {} exceed {} UTF-8 bytes; those pages show their physical page numbers", page,
            kMaxLabelBytes);
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
        continue;
      }
      if ((*range.style)[0] == 'R' || (*range.style)[0] == 'A')
        for (char& c : *part) c = static_cast<char>(c - 'a' + 'A');
      number = std::move(*part);
    }
    std::string label = range.prefix + number;
    if (label.empty()) continue;
    label_total += label.size();
    if (label_total > kMaxAllLabels) return fail("custom labels exceed 4 MiB in total");
    labels.emplace_back(i, std::move(label));
  }
  for (auto& [i, label] : labels) report.pages[i].label = std::move(label);
  for (const std::string& note : notes) report.notes.push_back(fmt::format("Page labels: {}.", note));
}

// ---- outline ----

void read_outline(InspectContext& ctx, const Dictionary& catalog, InspectionReport& report,
                  std::uint64_t& content_budget) {
  constexpr std::size_t kMaxItems = 10000;
  constexpr std::size_t kMaxLevels = 33;
  DocumentSource& src = *ctx.source;
  report.outline.clear();
  report.outline_truncated = false;
  Resolved outlines = src.resolve(catalog.get("Outlines"));
  if (!outlines.dict() || !outlines.dict()->contains("First")) return;

  // Each slot holds the stored value of the next sibling to read at its level.
  struct Slot {
    std::optional<Object> next;
  };
  std::vector<Slot> stack{{*outlines.dict()->get("First")}};
  RefSet visited;
  std::vector<std::pair<std::size_t, OutlineItem>> flat;
  while (!stack.empty()) {
    if (!stack.back().next) {
      stack.pop_back();
      continue;
    }
    Object value = std::move(*stack.back().next);
    stack.back().next.reset();
    std::size_t level = stack.size() - 1;
    if (auto ref = value.as_reference())
      if (!visited.insert(*ref).second) continue;
    Resolved item_value = src.resolve(value);
    const Dictionary* item = item_value.dict();
    if (!item) continue;
    if (flat.size() >= kMaxItems) {
      report.outline_truncated = true;
      break;
    }
    if (const Object* next = item->get("Next")) stack.back().next = *next;

    OutlineItem out;
    bool has_dest = false;
    if (const Object* dest = item->get("Dest")) {
      if (auto d = resolve_destination(ctx, *dest, 0)) {
        out.destination = d;
        has_dest = true;
      }
    }
    if (!has_dest) {
      Resolved action = src.resolve(item->get("A"));
      if (const Dictionary* a = action.dict()) {
        if (a->contains("S")) {
          if (auto info = inspect_action(ctx, *a, content_budget)) {
            if (auto* go = std::get_if<GoToAction>(&*info)) out.destination = go->destination;
            else out.action = std::move(*info);
          }
        } else if (const Object* d = a->get("D")) {
          out.destination = resolve_destination(ctx, *d, 0);
        }
      }
    }
    if (const Object* first = item->get("First")) {
      if (stack.size() >= kMaxLevels) report.outline_truncated = true;
      else stack.push_back({*first});
    }
    if (const Object* count = item->get("Count")) out.open = count->as_integer().value_or(0) > 0;
    out.title =
        budgeted_text(text_value_budgeted(ctx, *item, "Title", ctx.text_budget)).value_or(std::string());
    Resolved color = src.resolve(item->get("C"));
    if (const Array* c = color.array(); c && c->size() == 3) {
      Rgb rgb{};
      bool numbers = true;
      for (int i = 0; i < 3; ++i) {
        Resolved component = src.resolve((*c)[i]);
        auto v = component ? color_component(*component) : std::nullopt;
        if (!v) {
          numbers = false;
          break;
        }
        rgb[i] = std::clamp(*v, 0.0f, 1.0f);
      }
      if (numbers && (rgb[0] != 0 || rgb[1] != 0 || rgb[2] != 0)) out.color = rgb;
    }
    if (Resolved f = src.resolve(item->get("F")); f && f->as_integer()) {
      out.italic = (*f->as_integer() & 1) != 0;
      out.bold = (*f->as_integer() & 2) != 0;
    }
    flat.emplace_back(level, std::move(out));
  }

  std::vector<std::pair<std::size_t, OutlineItem>> open;
  auto close_top = [&] {
    OutlineItem item = std::move(open.back().second);
    open.pop_back();
    if (open.empty()) report.outline.push_back(std::move(item));
    else open.back().second.children.push_back(std::move(item));
  };
  for (auto& [level, item] : flat) {
    while (!open.empty() && open.back().first >= level) close_top();
    open.emplace_back(level, std::move(item));
  }
  while (!open.empty()) close_top();
}

// ---- page transitions ----

void read_transitions(InspectContext& ctx, InspectionReport& report) {
  DocumentSource& src = *ctx.source;
  for (std::size_t index = 0; index < ctx.page_refs.size(); ++index) {
    Resolved page = src.dictionary(ctx.page_refs[index]);
    if (!page) continue;
    const Dictionary& dict = *page.dict();
    TransitionInfo info;
    info.page = index;
    if (Resolved dur = src.resolve(dict.get("Dur")); dur) {
      if (auto v = number_of(*dur); v && std::isfinite(*v) && !(*v < 0)) info.duration = v;
    }
    Resolved trans = src.resolve(dict.get("Trans"));
    const Dictionary* t = trans.dict();
    if (!t) {
      if (info.duration) {
        info.direction = 0;
        report.transitions.push_back(info);
      }
      continue;
    }
    static constexpr std::pair<std::string_view, TransitionStyle> kStyles[] = {
        {"Split", TransitionStyle::Split},       {"Blinds", TransitionStyle::Blinds},
        {"Box", TransitionStyle::Box},           {"Wipe", TransitionStyle::Wipe},
        {"Dissolve", TransitionStyle::Dissolve}, {"Glitter", TransitionStyle::Glitter},
        {"Fly", TransitionStyle::Fly},           {"Push", TransitionStyle::Push},
        {"Cover", TransitionStyle::Cover},       {"Uncover", TransitionStyle::Uncover},
        {"Fade", TransitionStyle::Fade}};
    info.style = TransitionStyle::R;
    if (auto s = name_value(ctx, *t, "S"))
      for (auto [name, style] : kStyles)
        if (*s == name) info.style = style;
    if (auto d = finite_number(ctx, *t, "D"); d && !(*d < 0)) info.transition_duration = *d;
    info.horizontal = name_value(ctx, *t, "Dm") != "V";
    info.inward = name_value(ctx, *t, "M") != "O";
    info.direction = 0;
    if (Resolved di = src.resolve(t->get("Di")); di) {
      if (di->is_name("None")) {
        info.direction.reset();
      } else if (auto v = di->as_integer(); v && (*v == 90 || *v == 180 || *v == 270 || *v == 315)) {
        info.direction = static_cast<std::uint16_t>(*v);
      }
    }
    if (auto ss = finite_number(ctx, *t, "SS"); ss && *ss > 0) info.scale = *ss;
    if (Resolved b = src.resolve(t->get("B")); b && b->as_bool()) info.opaque = *b->as_bool();
    report.transitions.push_back(info);
  }
}

// ---- the sequence ----

void inspect_structure(InspectContext& ctx, InspectionReport& report) {
  read_document_info(ctx, report);
  Resolved catalog = ctx.source->catalog();
  if (!catalog) return;
  const Dictionary& cat = *catalog.dict();
  read_mark_info(ctx, cat, report);
  read_page_labels(ctx, cat, report);
  read_base_uri(ctx, cat, report);
  std::uint64_t content_budget = kContentBudget;
  read_outline(ctx, cat, report, content_budget);
  inspect_annotations(ctx, report, content_budget);
  read_transitions(ctx, report);
  inspect_form_entry(ctx, cat, report);
  read_optional_content(ctx, cat, report);
  collect_fonts(ctx, report);
  read_embedded_files(ctx, cat, report, content_budget);
  read_portfolio(ctx, cat, report);
  read_open_action(ctx, cat, report);
}

}  // namespace tarvel::inspect
