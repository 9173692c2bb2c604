// The tree's walks, editing and serialisation, all with stacks of their own.

#include <algorithm>
#include <iterator>

#include "quilo/html/html.hpp"

namespace quilo::html {

std::optional<std::string_view> Node::attr(std::string_view name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

void Node::set_attr(std::string_view name, std::string value) {
  for (auto& [n, v] : attributes) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(name), std::move(value));
}

void Node::remove_attr(std::string_view name) {
  std::erase_if(attributes, [&](const auto& a) { return a.first == name; });
}

std::int32_t Document::find_first(std::string_view tag, std::int32_t from) const {
  for (std::int32_t id : elements(from))
    if ((*this)[id].tag == tag) return id;
  return -1;
}

std::vector<std::int32_t> Document::find_all(std::string_view tag, std::int32_t from) const {
  std::vector<std::int32_t> out;
  for (std::int32_t id : elements(from))
    if ((*this)[id].tag == tag) out.push_back(id);
  return out;
}

std::vector<std::int32_t> Document::elements(std::int32_t from) const {
  std::vector<std::int32_t> out, stack{from};
  while (!stack.empty()) {
    std::int32_t id = stack.back();
    stack.pop_back();
    const Node& n = (*this)[id];
    if (n.removed) continue;
    if (n.type == Node::Type::Element) out.push_back(id);
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::string Document::text_of(std::int32_t id) const {
  std::string out;
  std::vector<std::int32_t> stack{id};
  while (!stack.empty()) {
    std::int32_t at = stack.back();
    stack.pop_back();
    const Node& n = (*this)[at];
    if (n.removed) continue;
    if (n.type == Node::Type::Text) out += n.text;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void Document::detach(std::int32_t id) { (*this)[id].removed = true; }

void Document::unwrap(std::int32_t id) { (*this)[id].unwrapped = true; }

void Document::compact(std::int32_t from) {
  std::vector<std::int32_t> stack{from};
  std::vector<std::int32_t> expanded, pending;
  while (!stack.empty()) {
    std::int32_t id = stack.back();
    stack.pop_back();
    Node& n = (*this)[id];
    expanded.clear();
    // Unwrapped children give their own children in their place, recursively.
    pending.assign(n.children.rbegin(), n.children.rend());
    while (!pending.empty()) {
      std::int32_t k = pending.back();
      pending.pop_back();
      Node& kn = (*this)[k];
      if (kn.removed) {
        kn.parent = -1;
        continue;
      }
      if (kn.unwrapped) {
        kn.unwrapped = false;
        kn.removed = true;
        kn.parent = -1;
        for (auto it = kn.children.rbegin(); it != kn.children.rend(); ++it) pending.push_back(*it);
        kn.children.clear();
        continue;
      }
      kn.parent = id;
      expanded.push_back(k);
    }
    n.children = expanded;
    for (std::int32_t k : n.children) stack.push_back(k);
  }
}

bool Document::is_inside(std::int32_t id, std::int32_t ancestor) const {
  for (std::int32_t at = id; at >= 0; at = (*this)[at].parent) {
    if ((*this)[at].removed) return false;
    if (at == ancestor) return true;
  }
  return false;
}

std::int32_t Document::depth(std::int32_t id) const {
  std::int32_t d = 0;
  for (std::int32_t at = (*this)[id].parent; at >= 0; at = (*this)[at].parent) ++d;
  return d;
}

std::int32_t Document::add_node(Node node) {
  nodes.push_back(std::move(node));
  return static_cast<std::int32_t>(nodes.size() - 1);
}

void Document::append_child(std::int32_t parent, std::int32_t child) {
  (*this)[child].parent = parent;
  (*this)[parent].children.push_back(child);
}

namespace {

// Text between tags, or inside a double-quoted attribute value.
std::string escape(std::string_view text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (in_attribute) out += "&quot;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_void(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",    "embed", "hr", "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}
bool is_raw_text(std::string_view tag) { return tag == "script" || tag == "style"; }

void serialize(const Document& doc, std::int32_t id, bool include_self, std::string& out) {
  struct Frame {
    std::int32_t id;
    bool closing;
  };
  std::vector<Frame> stack;
  if (include_self) {
    stack.push_back({id, false});
  } else {
    const auto& kids = doc[id].children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, false});
  }
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Node& n = doc[f.id];
    if (n.removed) continue;
    if (f.closing) {
      out += "</" + n.tag + ">";
      continue;
    }
    if (n.type == Node::Type::Text) {
      const Node* parent = n.parent >= 0 ? &doc[n.parent] : nullptr;
      if (parent && is_raw_text(parent->tag)) out += n.text;
      else out += escape(n.text, false);
      continue;
    }
    if (n.type != Node::Type::Element) continue;
    out += "<" + n.tag;
    for (const auto& [name, value] : n.attributes) out += " " + name + "=\"" + escape(value, true) + "\"";
    out += ">";
    if (is_void(n.tag)) continue;
    stack.push_back({f.id, true});
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back({*it, false});
  }
}
}  // namespace

std::string escape_text(std::string_view text) { return escape(text, false); }

std::string inner_html(const Document& doc, std::int32_t id) {
  std::string out;
  serialize(doc, id, false, out);
  return out;
}

std::string outer_html(const Document& doc, std::int32_t id) {
  std::string out;
  serialize(doc, id, true, out);
  return out;
}

}  // namespace quilo::html
