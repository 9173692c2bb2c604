// The inspection report as JSON: member names are the report's field names; absent values
// are null; tagged records carry a "type" member.

#include <cmath>

#include <nlohmann/json.hpp>

#include "tarvel/inspect/report.hpp"

namespace tarvel {
namespace {

using Json = nlohmann::ordered_json;

Json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

template <class T>
Json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, float>) return number(*v);
  else return Json(*v);
}

Json floats(const auto& values) {
  Json out = Json::array();
  for (float v : values) out.push_back(number(v));
  return out;
}

Json opt_floats(const auto& values) { return values ? floats(*values) : Json(nullptr); }

const char* view_name(DestinationView::Kind kind) {
  switch (kind) {
    case DestinationView::Kind::XYZ: return "XYZ";
    case DestinationView::Kind::Fit: return "Fit";
    case DestinationView::Kind::FitH: return "FitH";
    case DestinationView::Kind::FitV: return "FitV";
    case DestinationView::Kind::FitR: return "FitR";
    case DestinationView::Kind::Unspecified: break;
  }
  return "Unspecified";
}

Json view_json(const DestinationView& view) {
  Json j;
  j["type"] = view_name(view.kind);
  switch (view.kind) {
    case DestinationView::Kind::XYZ:
      j["left"] = opt(view.left);
      j["top"] = opt(view.top);
      j["zoom"] = opt(view.zoom);
      break;
    case DestinationView::Kind::FitH: j["top"] = opt(view.top); break;
    case DestinationView::Kind::FitV: j["left"] = opt(view.left); break;
    case DestinationView::Kind::FitR:
      j["left"] = opt(view.left);
      j["bottom"] = opt(view.bottom);
      j["right"] = opt(view.right);
      j["top"] = opt(view.top);
      break;
    default: break;
  }
  return j;
}

Json destination_json(const Destination& d) {
  Json j;
  j["page"] = d.page;
  j["view"] = view_json(d.view);
  return j;
}

Json opt_destination(const std::optional<Destination>& d) { return d ? destination_json(*d) : Json(nullptr); }

Json action_json(const ActionInfo& action) {
  Json j;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, GoToAction>) {
          j["type"] = "GoTo";
          j["destination"] = destination_json(a.destination);
        } else if constexpr (std::is_same_v<T, UriAction>) {
          j["type"] = "Uri";
          j["uri"] = a.uri;
        } else if constexpr (std::is_same_v<T, JavaScriptAction>) {
          j["type"] = "JavaScript";
          j["source"] = a.source;
        } else if constexpr (std::is_same_v<T, SetOcgStateAction>) {
          j["type"] = "SetOcgState";
          Json entries = Json::array();
          for (const auto& e : a.entries) {
            static constexpr const char* kStates[] = {"On", "Off", "Toggle"};
            entries.push_back({{"state", kStates[static_cast<int>(e.state)]},
                               {"object_number", e.object_number},
                               {"generation", e.generation}});
          }
          j["entries"] = std::move(entries);
          j["preserve_rb"] = a.preserve_rb;
        } else if constexpr (std::is_same_v<T, RemoteAction>) {
          j["type"] = a.launch ? "Launch" : "GoToRemote";
          j["file"] = a.file;
          if (!a.launch) {
            Json dest = nullptr;
            if (auto* e = std::get_if<ExplicitRemoteDestination>(&a.destination))
              dest = {{"page", e->page}, {"view", view_json(e->view)}};
            else if (auto* n = std::get_if<NamedRemoteDestination>(&a.destination))
              dest = {{"name", n->name}};
            j["destination"] = std::move(dest);
          }
          j["new_window"] = opt(a.new_window);
        } else {
          j["type"] = "Other";
          j["action"] = a.type;
        }
      },
      action);
  return j;
}

Json outline_json(const OutlineItem& item) {
  Json j;
  j["title"] = item.title;
  j["destination"] = opt_destination(item.destination);
  j["action"] = item.action ? action_json(*item.action) : Json(nullptr);
  j["color"] = opt_floats(item.color);
  j["open"] = item.open;
  j["italic"] = item.italic;
  j["bold"] = item.bold;
  Json children = Json::array();
  for (const auto& child : item.children) children.push_back(outline_json(child));
  j["children"] = std::move(children);
  return j;
}

}  // namespace

std::string inspection_report_json(const InspectionReport& r, int indent) {
  Json j;
  j["pdf_version"] = r.pdf_version;
  Json pages = Json::array();
  for (const auto& p : r.pages)
    pages.push_back(
        {{"label", p.label}, {"box", floats(p.box)}, {"size", floats(p.size)}, {"rotation", p.rotation}});
  j["pages"] = std::move(pages);
  j["notes"] = r.notes;
  j["title"] = opt(r.title);
  j["author"] = opt(r.author);
  j["subject"] = opt(r.subject);
  j["keywords"] = opt(r.keywords);
  j["creator"] = opt(r.creator);
  j["producer"] = opt(r.producer);
  Json custom = Json::array();
  for (const auto& [k, v] : r.custom_info) custom.push_back(Json::array({k, v}));
  j["custom_info"] = std::move(custom);
  j["encrypted"] = r.encrypted;
  j["tagged"] = r.tagged;
  j["base_uri"] = opt(r.base_uri);
  j["open_action"] = opt_destination(r.open_action);
  j["has_javascript"] = r.has_javascript;
  Json outline = Json::array();
  for (const auto& item : r.outline) outline.push_back(outline_json(item));
  j["outline"] = std::move(outline);
  j["outline_truncated"] = r.outline_truncated;

  Json annotations = Json::array();
  for (const auto& a : r.annotations) {
    Json x;
    x["subtype"] = a.subtype;
    x["page"] = a.page;
    x["index"] = a.index;
    x["rect"] = floats(a.rect);
    x["author"] = opt(a.author);
    x["contents"] = opt(a.contents);
    x["modified"] = opt(a.modified);
    x["name"] = opt(a.name);
    x["reply_to"] = a.reply_to ? Json::array({a.reply_to->first, a.reply_to->second}) : Json(nullptr);
    x["reply_to_name"] = opt(a.reply_to_name);
    x["group_reply"] = a.group_reply;
    x["state"] = opt(a.state);
    x["intent"] = opt(a.intent);
    x["color"] = opt_floats(a.color);
    Json quads = Json::array();
    for (const auto& q : a.quad_points) quads.push_back(floats(q));
    x["quad_points"] = std::move(quads);
    Json vertices = Json::array();
    for (const auto& v : a.vertices) vertices.push_back(floats(v));
    x["vertices"] = std::move(vertices);
    x["text_box"] = opt_floats(a.text_box);
    x["popup"] = a.popup ? Json{{"rect", floats(a.popup->rect)}, {"open", a.popup->open}} : Json(nullptr);
    x["locked"] = a.locked;
    x["no_rotate"] = a.no_rotate;
    x["fill_sign"] = a.fill_sign;
    annotations.push_back(std::move(x));
  }
  j["annotations"] = std::move(annotations);

  Json links = Json::array();
  for (const auto& l : r.links) {
    Json quads = Json::array();
    for (const auto& q : l.quad_points) quads.push_back(floats(q));
    links.push_back({{"quad_points", std::move(quads)},
                     {"target", action_json(l.target)},
                     {"page", l.page},
                     {"index", l.index},
                     {"rect", floats(l.rect)}});
  }
  j["links"] = std::move(links);

  Json fields = Json::array();
  for (const auto& f : r.form_fields) {
    Json x;
    x["full_name"] = f.full_name;
    x["kind"] = f.kind;
    x["value"] = opt(f.value);
    x["alternate_name"] = opt(f.alternate_name);
    x["page"] = opt(f.page);
    x["rect"] = opt_floats(f.rect);
    x["has_actions"] = f.has_actions;
    fields.push_back(std::move(x));
  }
  j["form_fields"] = std::move(fields);
  j["xfa_dynamic"] = opt(r.xfa_dynamic);

  Json layers = Json::array();
  for (const auto& l : r.layers)
    layers.push_back({{"name", l.name},
                      {"object_number", l.object_number},
                      {"generation", l.generation},
                      {"visible", l.visible},
                      {"default_visible", l.default_visible}});
  j["layers"] = std::move(layers);
  Json groups = Json::array();
  for (const auto& g : r.radio_groups) {
    Json refs = Json::array();
    for (const auto& ref : g) refs.push_back(Json::array({ref.number, ref.generation}));
    groups.push_back(std::move(refs));
  }
  j["radio_groups"] = std::move(groups);
  Json order = Json::array();
  for (const auto& item : r.layer_order) {
    if (auto* layer = std::get_if<std::uint64_t>(&item.item))
      order.push_back({{"layer", *layer}, {"depth", item.depth}});
    else order.push_back({{"label", std::get<std::string>(item.item)}, {"depth", item.depth}});
  }
  j["layer_order"] = std::move(order);

  Json fonts = Json::array();
  for (const auto& f : r.fonts)
    fonts.push_back({{"name", f.name},
                     {"subtype", f.subtype},
                     {"encoding", opt(f.encoding)},
                     {"substitute", opt(f.substitute)},
                     {"substitution_reason", opt(f.substitution_reason)},
                     {"embedded", f.embedded},
                     {"subset", f.subset}});
  j["fonts"] = std::move(fonts);

  Json attachments = Json::array();
  for (const auto& a : r.attachments) {
    Json origin;
    if (auto* key = std::get_if<std::string>(&a.origin)) origin = {{"key", *key}};
    else {
      const auto& o = std::get<AnnotationOrigin>(a.origin);
      origin = {{"page", o.page}, {"index", o.index}};
    }
    attachments.push_back({{"size", opt(a.size)},
                           {"file_name", a.file_name},
                           {"description", opt(a.description)},
                           {"origin", std::move(origin)},
                           {"has_description_key", a.has_description_key}});
  }
  j["attachments"] = std::move(attachments);
  if (r.portfolio) {
    static constexpr const char* kViews[] = {"details", "tile", "hidden", "custom"};
    j["portfolio"] = {{"initial", opt(r.portfolio->initial)},
                      {"view", kViews[static_cast<int>(r.portfolio->view)]}};
  } else {
    j["portfolio"] = nullptr;
  }
  Json transitions = Json::array();
  for (const auto& t : r.transitions) {
    static constexpr const char* kStyles[] = {"Split", "Blinds", "Box",  "Wipe",  "Dissolve", "Glitter",
                                              "R",     "Fly",    "Push", "Cover", "Uncover",  "Fade"};
    transitions.push_back({{"page", t.page},
                           {"duration", opt(t.duration)},
                           {"style", t.style ? Json(kStyles[static_cast<int>(*t.style)]) : Json(nullptr)},
                           {"transition_duration", number(t.transition_duration)},
                           {"horizontal", t.horizontal},
                           {"inward", t.inward},
                           {"direction", opt(t.direction)},
                           {"scale", number(t.scale)},
                           {"opaque", t.opaque}});
  }
  j["transitions"] = std::move(transitions);
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarvel
