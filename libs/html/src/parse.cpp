// Parsing over gumbo, within the bounds that html.hpp describes.
//
// Gumbo frees its tree by recursion, which a page of deeply nested elements turns into a
// stack overflow. Its memory therefore comes from an arena of our own that links every block
// it hands out: the whole tree goes with one walk of that list and gumbo_destroy_output never
// runs. Gumbo's tree is copied into ours with an explicit stack for the same reason.

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quilo/base/text.hpp"
#include "quilo/html/html.hpp"

namespace quilo::html {

namespace {

// ---- the arena ----

// Every allocation carries this header, linked into the arena's list.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};

struct Arena {
  BlockHeader head{&head, &head};

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    BlockHeader* at = head.next;
    while (at != &head) {
      BlockHeader* next = at->next;
      std::free(at);
      at = next;
    }
  }

  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<Arena*>(self);
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    // Gumbo cannot go on without the block: the parse is abandoned (caught in `parse`), and
    // what it took so far goes with the arena.
    if (block == nullptr) throw std::bad_alloc();
    block->prev = &arena->head;
    block->next = arena->head.next;
    arena->head.next->prev = block;
    arena->head.next = block;
    return block + 1;
  }

  static void deallocate(void*, void* ptr) {
    if (ptr == nullptr) return;
    auto* block = static_cast<BlockHeader*>(ptr) - 1;
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }
};

// ---- the nesting guard ----
//
// Tree construction looks for elements in scope by scanning the stack of open elements, so a
// page of tens of thousands of unclosed elements takes time quadratic in its depth (two hundred
// thousand nested <div> take minutes). Before parsing, a scan of the tags follows the elements
// left open; start tags beyond the limit, and as many of their end tags, are left out of what
// the parser sees. The page's text is kept; real pages never come near the limit.

// HTML elements without content, and elements whose end is implied by the next of their kind
// or by their container (so that old pages of unclosed paragraphs and cells are not counted).
constexpr std::array<std::string_view, 40> kNotNesting = {
    "area",     "base",  "basefont", "bgsound", "br",       "col",     "embed",  "frame", "hr",  "image",
    "img",      "input", "keygen",   "link",    "meta",     "param",   "source", "track", "wbr", "html",
    "head",     "body",  "p",        "li",      "dt",       "dd",      "tr",     "td",    "th",  "option",
    "optgroup", "thead", "tbody",    "tfoot",   "colgroup", "caption", "rb",     "rt",    "rp",  "rtc"};
// HTML elements whose content is text up to their end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script",  "style",    "xmp",      "iframe",
                                                      "noembed", "noframes", "textarea", "title"};
// Elements of SVG and MathML whose content is HTML again.
constexpr std::array<std::string_view, 9> kIntegrationPoints = {
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
// HTML start tags that close the SVG or MathML elements open around them ("font" only with
// some attributes, counted here always: the guard may count too much, never too little).
constexpr std::array<std::string_view, 45> kBreakOut = {
    "b",      "big",    "blockquote", "body",  "br",    "center", "code", "dd",      "div",
    "dl",     "dt",     "em",         "embed", "font",  "h1",     "h2",   "h3",      "h4",
    "h5",     "h6",     "head",       "hr",    "i",     "img",    "li",   "listing", "menu",
    "meta",   "nobr",   "ol",         "p",     "pre",   "ruby",   "s",    "small",   "span",
    "strong", "strike", "sub",        "sup",   "table", "tt",     "u",    "ul",      "var"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Just past the ">" that ends the tag whose attributes start at `at`, quoted values skipped.
std::size_t tag_end(std::string_view html, std::size_t at) {
  while (at < html.size()) {
    char c = html[at];
    if (c == '>') return at + 1;
    if (c == '=') {
      ++at;
      while (at < html.size() && is_tag_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        std::size_t close = html.find(html[at], at + 1);
        at = close == std::string_view::npos ? html.size() : close + 1;
      }
      continue;
    }
    ++at;
  }
  return html.size();
}

// Just past the end tag "</name" (any case) that closes a raw-text element, or the end.
std::size_t raw_text_end(std::string_view html, std::size_t at, std::string_view name) {
  while (true) {
    std::size_t open = html.find("</", at);
    if (open == std::string_view::npos) return html.size();
    std::size_t i = 0;
    while (i < name.size() && open + 2 + i < html.size() && ascii_lower(html[open + 2 + i]) == name[i]) ++i;
    std::size_t after = open + 2 + i;
    if (i == name.size() &&
        (after >= html.size() || is_tag_space(html[after]) || html[after] == '>' || html[after] == '/'))
      return tag_end(html, after);
    at = open + 2;
  }
}

// The page with the start tags that nest deeper than `max_nesting` left out; none when it
// needs no change.
[[nodiscard]] std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_nesting) {
  struct Open {
    std::string name;
    bool foreign;  // an SVG or MathML element
  };
  std::vector<Open> open;                                 // counted elements, innermost last
  std::unordered_map<std::string, std::size_t> left_out;  // start tags left out, by name
  // Inside SVG or MathML, a self-closing tag ("<path/>") opens nothing.
  auto in_foreign_content = [&] {
    return !open.empty() && open.back().foreign && !listed(kIntegrationPoints, open.back().name);
  };
  std::string kept;
  std::size_t copied = 0;
  bool changed = false;
  auto leave_out = [&](std::size_t from, std::size_t to) {
    kept.append(html.substr(copied, from - copied));
    copied = to;
    changed = true;
  };
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at).starts_with("<!--")) {
      std::size_t close = html.find("-->", at + 4);
      at = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    bool end_tag = at + 1 < html.size() && html[at + 1] == '/';
    std::size_t name_at = at + (end_tag ? 2 : 1);
    if (name_at >= html.size() || !is_ascii_alpha(html[name_at])) {
      at = name_at;  // "<!doctype", "<?", a lone "<": not an element
      if (at < html.size() && (html[at] == '!' || html[at] == '?')) at = tag_end(html, at);
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < html.size() && !is_tag_space(html[name_end]) && html[name_end] != '/' &&
           html[name_end] != '>')
      ++name_end;
    std::string name(html.substr(name_at, name_end - name_at));
    for (char& c : name) c = ascii_lower(c);
    std::size_t after = tag_end(html, name_end);
    if (end_tag) {
      if (auto it = left_out.find(name); it != left_out.end() && it->second > 0) {
        --it->second;
        leave_out(at, after);
      } else if (auto found =
                     std::find_if(open.rbegin(), open.rend(), [&](const Open& o) { return o.name == name; });
                 found != open.rend()) {
        open.erase(std::prev(found.base()), open.end());
      }
      at = after;
      continue;
    }
    bool foreign = in_foreign_content();
    if (foreign && listed(kBreakOut, name)) {
      while (in_foreign_content()) open.pop_back();
      foreign = false;
    }
    bool self_closing = after >= 2 && html[after - 1] == '>' && html[after - 2] == '/';
    bool nests;
    if (foreign || name == "svg" || name == "math") {
      nests = !self_closing;
      foreign = true;
    } else {
      if (listed(kRawText, name)) {
        at = raw_text_end(html, after, name);
        continue;
      }
      if (name == "plaintext") break;
      nests = !listed(kNotNesting, name);
    }
    if (nests) {
      if (open.size() >= max_nesting) {
        ++left_out[name];
        leave_out(at, after);
      } else {
        open.push_back({std::move(name), foreign});
      }
    }
    at = after;
  }
  if (!changed) return std::nullopt;
  kept.append(html.substr(copied));
  return kept;
}

// ---- gumbo's tree into ours ----

std::string tag_name(const GumboElement& el) {
  std::string name;
  if (el.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(el.tag);
  } else {
    GumboStringPiece piece = el.original_tag;
    gumbo_tag_from_original_text(&piece);
    if (piece.data != nullptr) name.assign(piece.data, piece.length);
    for (char& c : name) c = ascii_lower(c);
  }
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && el.tag != GUMBO_TAG_SVG) name = "svg:" + name;
  if (el.tag_namespace == GUMBO_NAMESPACE_MATHML && el.tag != GUMBO_TAG_MATH) name = "math:" + name;
  return name;
}

void copy_tree(const GumboOutput& output, const Limits& limits, Document& doc) {
  struct Item {
    const GumboNode* node;
    std::int32_t parent;
    std::size_t depth;
  };
  std::vector<Item> stack;
  const GumboVector& top = output.document->v.document.children;
  for (unsigned i = top.length; i-- > 0;) stack.push_back({static_cast<const GumboNode*>(top.data[i]), 0, 1});
  while (!stack.empty() && doc.nodes.size() < limits.max_nodes) {
    Item item = stack.back();
    stack.pop_back();
    const GumboNode* g = item.node;
    Node node;
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        node.type = Node::Type::Element;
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
        node.type = Node::Type::Text;
        node.text = g->v.text.text;
        break;
      default: continue;  // comments and the document type
    }
    std::int32_t id = doc.add_node(std::move(node));
    doc.append_child(item.parent, id);
    if (doc[id].type != Node::Type::Element) continue;
    const GumboVector& kids = g->v.element.children;
    // Past the depth limit children hang on the last element kept.
    bool deep = item.depth >= limits.max_depth;
    std::int32_t parent = deep ? item.parent : id;
    std::size_t depth = deep ? item.depth : item.depth + 1;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(kids.data[i]), parent, depth});
  }
}

}  // namespace

Document parse(std::string_view text, const Limits& limits) {
  std::string input = text::to_valid_utf8(text.substr(0, std::min(text.size(), limits.max_input)));
  if (auto limited = limit_nesting(input, limits.max_tag_nesting)) input = std::move(*limited);
  Document doc;
  doc.nodes.push_back(Node{Node::Type::Document, {}, {}, {}, -1, {}});
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // the parse errors are not wanted; do not keep them
  GumboOutput* output = nullptr;
  try {
    output = gumbo_parse_with_options(&options, input.data(), input.size());
  } catch (const std::bad_alloc&) { return doc; }
  if (output != nullptr) copy_tree(*output, limits, doc);
  // The arena frees everything gumbo took.
  return doc;
}

}  // namespace quilo::html
