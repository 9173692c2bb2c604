// The text of a saved web page's body, in blocks, over the HTML standard's tree
// construction (Gumbo).
//
// Gumbo frees its tree by recursion, which a page of deeply nested elements would turn
// into a stack overflow. Its memory therefore comes from an allocator of our own that
// links every block it hands out, so the whole tree goes with one walk of that list and
// Gumbo's own destructor never runs. The body is walked with an explicit stack for the
// same reason.

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quilo/core/anchors/text_anchors.hpp"

namespace quilo::core {

namespace {

// Elements left out with everything inside them.
constexpr std::array<std::string_view, 22> kSkipped = {
    "head",   "form",     "math",     "script",   "iframe", "object", "button", "select",
    "option", "canvas",   "dialog",   "title",    "style",  "embed",  "input",  "video",
    "audio",  "noscript", "template", "textarea", "svg",    "map"};

// Elements that end the block before and after their content, sorted.
constexpr std::array<std::string_view, 38> kBlocks = {
    "address", "article",    "aside",  "blockquote", "br",  "caption", "dd", "details", "div",     "dl",
    "dt",      "figcaption", "figure", "footer",     "h1",  "h2",      "h3", "h4",      "h5",      "h6",
    "header",  "hr",         "li",     "main",       "nav", "ol",      "p",  "pre",     "section", "summary",
    "table",   "tbody",      "td",     "tfoot",      "th",  "thead",   "tr", "ul"};

// Every allocation carries this header, linked into the arena's list.
struct alignas(std::max_align_t) Header {
  Header* prev;
  Header* next;
};

struct Arena {
  Header head{&head, &head};

  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<Arena*>(self);
    void* raw = std::malloc(sizeof(Header) + size);
    if (!raw) throw std::bad_alloc();  // caught by the caller; Gumbo cannot go on without it
    auto* h = static_cast<Header*>(raw);
    h->prev = &arena->head;
    h->next = arena->head.next;
    arena->head.next->prev = h;
    arena->head.next = h;
    return h + 1;
  }
  static void deallocate(void*, void* ptr) {
    if (!ptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }
  ~Arena() {
    Header* h = head.next;
    while (h != &head) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }
};

// ---- nesting guard ----
//
// Tree construction looks for elements in scope by scanning the stack of open elements, so
// a page of tens of thousands of unclosed elements takes time quadratic in its depth (a
// few hundred thousand nested elements take minutes). Before parsing, a scan of the tags
// estimates the depth; start tags beyond kMaxNesting, and their end tags, are left out of
// what the parser sees. The page's text is kept; real pages never come near the limit.

constexpr std::size_t kMaxNesting = 512;

// Elements without content, and elements whose end is implied by the next of their kind or
// by their container (so that old pages of unclosed paragraphs and cells are not counted).
constexpr std::array<std::string_view, 40> kNotNesting = {
    "area",     "base",  "basefont", "bgsound", "br",       "col",     "embed",  "frame", "hr",  "image",
    "img",      "input", "keygen",   "link",    "meta",     "param",   "source", "track", "wbr", "html",
    "head",     "body",  "p",        "li",      "dt",       "dd",      "tr",     "td",    "th",  "option",
    "optgroup", "thead", "tbody",    "tfoot",   "colgroup", "caption", "rb",     "rt",    "rp",  "rtc"};
// Elements whose content is text up to their end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script",  "style",    "xmp",      "iframe",
                                                      "noembed", "noframes", "textarea", "title"};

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
        continue;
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

// The page with the tags that nest deeper than kMaxNesting left out; none when it needs no change.
std::optional<std::string> limit_nesting(std::string_view html) {
  std::vector<std::string> open;                          // counted elements, innermost last
  std::unordered_map<std::string, std::size_t> left_out;  // start tags left out, by name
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
      } else if (auto found = std::find(open.rbegin(), open.rend(), name); found != open.rend()) {
        open.erase(std::prev(found.base()), open.end());
      }
      at = after;
      continue;
    }
    if (std::find(kRawText.begin(), kRawText.end(), name) != kRawText.end()) {
      at = raw_text_end(html, after, name);
      continue;
    }
    if (name == "plaintext") break;
    if (std::find(kNotNesting.begin(), kNotNesting.end(), name) == kNotNesting.end()) {
      if (open.size() >= kMaxNesting) {
        ++left_out[name];
        leave_out(at, after);
      } else {
        open.push_back(std::move(name));
      }
    }
    at = after;
  }
  if (!changed) return std::nullopt;
  kept.append(html.substr(copied));
  return kept;
}

std::string element_name(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data ? piece.data : "", piece.length);
  }
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

const GumboNode* first_body(const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY &&
          node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML)
        return node;
      children = &node->v.element.children;
    }
    if (!children) continue;
    for (unsigned i = children->length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  return nullptr;
}

void walk_body(const GumboNode* body, TextBuilder& builder) {
  struct Step {
    const GumboNode* node;
    bool closing;  // the end of a block element, after its last descendant
  };
  std::vector<Step> stack;
  auto push_children = [&](const GumboNode* parent) {
    const GumboVector& children = parent->v.element.children;
    for (unsigned i = children.length; i > 0; --i)
      stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
  };
  push_children(body);
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.closing) {
      builder.end_block();
      continue;
    }
    const GumboNode* node = step.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: builder.push_text(node->v.text.text); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        std::string name = element_name(node->v.element);
        if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) break;
        if (std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end()) {
          builder.end_block();
          stack.push_back({node, true});
        }
        push_children(node);
        break;
      }
      default: break;  // comments and the document itself
    }
  }
}

}  // namespace

HtmlText html_text_blocks(std::string_view html) {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // the parse errors are not wanted; do not keep them
  TextBuilder builder;
  std::optional<std::string> limited = limit_nesting(html);
  std::string_view input = limited ? std::string_view(*limited) : html;
  try {
    GumboOutput* output = gumbo_parse_with_options(&options, input.data(), input.size());
    // The tree is freed with the arena, not by gumbo_destroy_output.
    if (const GumboNode* body = first_body(output->document)) walk_body(body, builder);
  } catch (const std::bad_alloc&) { return {}; }
  builder.end_block();
  return {builder.take_text(), builder.take_blocks()};
}

}  // namespace quilo::core
