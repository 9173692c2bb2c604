#include "quilo/ingest/web/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quilo/base/text.hpp"

namespace quilo::ingest::web {

std::optional<std::string_view> HtmlNode::attr(std::string_view name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

void HtmlNode::set_attr(std::string_view name, std::string value) {
  for (auto& [n, v] : attributes) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(name), std::move(value));
}

void HtmlNode::remove_attr(std::string_view name) {
  std::erase_if(attributes, [&](const auto& a) { return a.first == name; });
}

std::int32_t HtmlDocument::find_first(std::string_view tag, std::int32_t from) const {
  for (std::int32_t id : elements(from))
    if ((*this)[id].tag == tag) return id;
  return -1;
}

std::vector<std::int32_t> HtmlDocument::find_all(std::string_view tag, std::int32_t from) const {
  std::vector<std::int32_t> out;
  for (std::int32_t id : elements(from))
    if ((*this)[id].tag == tag) out.push_back(id);
  return out;
}

std::vector<std::int32_t> HtmlDocument::elements(std::int32_t from) const {
  std::vector<std::int32_t> out, stack{from};
  while (!stack.empty()) {
    std::int32_t id = stack.back();
    stack.pop_back();
    const HtmlNode& n = (*this)[id];
    if (n.removed) continue;
    if (n.type == HtmlNode::Type::Element) out.push_back(id);
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::string HtmlDocument::text_of(std::int32_t id) const {
  std::string out;
  std::vector<std::int32_t> stack{id};
  while (!stack.empty()) {
    std::int32_t at = stack.back();
    stack.pop_back();
    const HtmlNode& n = (*this)[at];
    if (n.removed) continue;
    if (n.type == HtmlNode::Type::Text) out += n.text;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void HtmlDocument::detach(std::int32_t id) { (*this)[id].removed = true; }

void HtmlDocument::unwrap(std::int32_t id) { (*this)[id].unwrapped = true; }

void HtmlDocument::compact(std::int32_t from) {
  std::vector<std::int32_t> stack{from};
  std::vector<std::int32_t> expanded, pending;
  while (!stack.empty()) {
    std::int32_t id = stack.back();
    stack.pop_back();
    HtmlNode& n = (*this)[id];
    expanded.clear();
    // Unwrapped children give their own children in their place, recursively.
    pending.assign(n.children.rbegin(), n.children.rend());
    while (!pending.empty()) {
      std::int32_t k = pending.back();
      pending.pop_back();
      HtmlNode& kn = (*this)[k];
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

bool HtmlDocument::is_inside(std::int32_t id, std::int32_t ancestor) const {
  for (std::int32_t at = id; at >= 0; at = (*this)[at].parent) {
    if ((*this)[at].removed) return false;
    if (at == ancestor) return true;
  }
  return false;
}

std::int32_t HtmlDocument::depth(std::int32_t id) const {
  std::int32_t d = 0;
  for (std::int32_t at = (*this)[id].parent; at >= 0; at = (*this)[at].parent) ++d;
  return d;
}

std::int32_t HtmlDocument::add_node(HtmlNode node) {
  nodes.push_back(std::move(node));
  return static_cast<std::int32_t>(nodes.size() - 1);
}

void HtmlDocument::append_child(std::int32_t parent, std::int32_t child) {
  (*this)[child].parent = parent;
  (*this)[parent].children.push_back(child);
}

namespace {

// Every block gumbo takes is kept on a list and freed at the end without walking the tree:
// gumbo's own clean-up recurses once per level, which a deeply nested page turns into a
// stack overflow.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};

struct Arena {
  BlockHeader head{&head, &head};
  ~Arena() {
    BlockHeader* at = head.next;
    while (at != &head) {
      BlockHeader* next = at->next;
      std::free(at);
      at = next;
    }
  }
};

void* arena_alloc(void* userdata, size_t size) {
  auto* arena = static_cast<Arena*>(userdata);
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (block == nullptr) std::abort();  // gumbo cannot take a failure here
  block->prev = &arena->head;
  block->next = arena->head.next;
  arena->head.next->prev = block;
  arena->head.next = block;
  return block + 1;
}

void arena_free(void*, void* ptr) {
  if (ptr == nullptr) return;
  auto* block = static_cast<BlockHeader*>(ptr) - 1;
  block->prev->next = block->next;
  block->next->prev = block->prev;
  std::free(block);
}

std::string tag_name(const GumboElement& el) {
  std::string name;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(el.tag);
  } else {
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data, piece.length);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && el.tag != GUMBO_TAG_SVG) name = "svg:" + name;
  if (el.tag_namespace == GUMBO_NAMESPACE_MATHML && el.tag != GUMBO_TAG_MATH) name = "math:" + name;
  return name;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Elements that never nest (void) or close themselves when a sibling opens.
bool nests(std::string_view name) {
  static constexpr std::string_view kFlat[] = {
      "area",     "base",    "br",     "col",      "embed", "hr",       "img",   "input", "link",
      "meta",     "source",  "track",  "wbr",      "p",     "li",       "dt",    "dd",    "tr",
      "td",       "th",      "option", "optgroup", "rb",    "rt",       "rp",    "param", "keygen",
      "basefont", "bgsound", "frame",  "image",    "col",   "colgroup", "tbody", "thead", "tfoot"};
  return std::find(std::begin(kFlat), std::end(kFlat), name) == std::end(kFlat);
}

// Drops start tags (and their end tags) that would nest elements deeper than `max_depth` as
// the tags are written. The tree builder checks its stack of open elements at every tag, so
// a page of a hundred thousand unclosed elements would cost it quadratic time; a real page
// never nests a thousand levels. Tags are read roughly (comments and raw text skipped).
std::string limit_nesting(std::string_view html, std::size_t max_depth) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0, dropped = 0, i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    i = lt;
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      end = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t name_start = i + (closing ? 2 : 1);
    if (name_start >= html.size() || !is_alpha(html[name_start])) {
      out.push_back('<');
      ++i;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < html.size() &&
           (is_alpha(html[name_end]) || (html[name_end] >= '0' && html[name_end] <= '9') ||
            html[name_end] == '-'))
      ++name_end;
    std::string name;
    for (char c : html.substr(name_start, name_end - name_start)) name.push_back(lower(c));
    std::size_t gt = html.find('>', name_end);
    std::size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
    std::string_view tag = html.substr(i, end - i);
    i = end;
    if (closing) {
      if (nests(name)) {
        if (dropped > 0) {
          --dropped;
          continue;
        }
        if (depth > 0) --depth;
      }
      out.append(tag);
      continue;
    }
    bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (nests(name) && !self_closing) {
      if (depth >= max_depth) {
        ++dropped;
        continue;
      }
      ++depth;
    }
    out.append(tag);
    if (name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
        name == "plaintext") {
      // Raw text runs to its end tag.
      std::string close = "</" + name;
      std::size_t at = i;
      while (true) {
        at = html.find("</", at);
        if (at == std::string_view::npos) break;
        bool match = true;
        for (std::size_t k = 0; k < close.size() && match; ++k)
          match = at + k < html.size() && lower(html[at + k]) == close[k];
        if (match) break;
        at += 2;
      }
      std::size_t stop = at == std::string_view::npos ? html.size() : at;
      out.append(html.substr(i, stop - i));
      i = stop;
    }
  }
  return out;
}

}  // namespace

HtmlDocument parse_html(std::string_view text, const HtmlLimits& limits) {
  std::string input = limit_nesting(
      text::to_valid_utf8(text.substr(0, std::min(text.size(), limits.max_input))), limits.max_tag_nesting);
  HtmlDocument doc;
  doc.nodes.push_back(HtmlNode{HtmlNode::Type::Document, {}, {}, {}, -1, {}});
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &arena_alloc;
  options.deallocator = &arena_free;
  options.userdata = &arena;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
  if (output == nullptr) return doc;

  struct Item {
    const GumboNode* node;
    std::int32_t parent;
    std::size_t depth;
  };
  std::vector<Item> stack;
  const GumboVector& top = output->document->v.document.children;
  for (unsigned i = top.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(top.data[i]), 0, 1});
  while (!stack.empty() && doc.nodes.size() < limits.max_nodes) {
    Item item = stack.back();
    stack.pop_back();
    const GumboNode* g = item.node;
    HtmlNode node;
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        node.type = HtmlNode::Type::Element;
        node.tag = tag_name(g->v.element);
        const GumboVector& attrs = g->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
          node.attributes.emplace_back(a->name, a->value);
        }
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        node.type = HtmlNode::Type::Text;
        node.text = g->v.text.text;
        break;
      default: continue;  // comments and the document type
    }
    std::int32_t id = doc.add_node(std::move(node));
    doc.append_child(item.parent, id);
    if (doc[id].type != HtmlNode::Type::Element) continue;
    const GumboVector& kids = g->v.element.children;
    // Past the depth limit children hang on the last element kept.
    std::int32_t parent = item.depth >= limits.max_depth ? item.parent : id;
    std::size_t depth = item.depth >= limits.max_depth ? item.depth : item.depth + 1;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(kids.data[i]), parent, depth});
  }
  // The arena frees everything gumbo took; gumbo_destroy_output is not called.
  return doc;
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escape_html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
bool is_void(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",    "embed", "hr", "img",
                                               "input", "link", "meta", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}
bool is_raw_text(std::string_view tag) { return tag == "script" || tag == "style"; }

void serialize(const HtmlDocument& doc, std::int32_t id, bool include_self, std::string& out) {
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
    const HtmlNode& n = doc[f.id];
    if (n.removed) continue;
    if (f.closing) {
      out += "</" + n.tag + ">";
      continue;
    }
    if (n.type == HtmlNode::Type::Text) {
      const HtmlNode* parent = n.parent >= 0 ? &doc[n.parent] : nullptr;
      if (parent && is_raw_text(parent->tag)) out += n.text;
      else out += escape_html_text(n.text);
      continue;
    }
    if (n.type != HtmlNode::Type::Element) continue;
    out += "<" + n.tag;
    for (const auto& [name, value] : n.attributes)
      out += " " + name + "=\"" + escape_html_attribute(value) + "\"";
    out += ">";
    if (is_void(n.tag)) continue;
    stack.push_back({f.id, true});
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back({*it, false});
  }
}
}  // namespace

std::string inner_html(const HtmlDocument& doc, std::int32_t id) {
  std::string out;
  serialize(doc, id, false, out);
  return out;
}

std::string outer_html(const HtmlDocument& doc, std::int32_t id) {
  std::string out;
  serialize(doc, id, true, out);
  return out;
}

}  // namespace quilo::ingest::web
