#pragma once
// A page's HTML as a tree, parsed as browsers parse it (HTML5 tree construction), within
// bounds: the text given, the number of nodes and the depth of the tree are capped, so a
// hostile page costs bounded time, memory and stack. Deeper elements are attached to their
// ancestor at the depth limit, so their text is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::ingest::web {

struct HtmlLimits {
  std::size_t max_input = 10 * 1024 * 1024;  // bytes read; the rest is dropped
  std::size_t max_nodes = 100'000;           // nodes kept; later ones are dropped
  std::size_t max_depth = 64;                // element depth kept in the tree
  // Elements opened inside each other as the text writes them; deeper start tags are dropped.
  std::size_t max_tag_nesting = 1000;
};

struct HtmlNode {
  enum class Type : std::uint8_t { Document, Element, Text };
  Type type = Type::Element;
  std::string tag;  // elements: the lower-case tag name
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // text nodes
  std::int32_t parent = -1;
  std::vector<std::int32_t> children;
  // Taken out (removed) or to be replaced by its children (unwrapped); the lists of children
  // are brought up to date by `compact`, so that removing many siblings stays linear.
  bool removed = false;
  bool unwrapped = false;

  bool is(std::string_view name) const { return type == Type::Element && tag == name; }
  std::optional<std::string_view> attr(std::string_view name) const;
  void set_attr(std::string_view name, std::string value);
  void remove_attr(std::string_view name);
};

class HtmlDocument {
 public:
  std::vector<HtmlNode> nodes;  // nodes[0] is the document

  static constexpr std::int32_t kRoot = 0;
  HtmlNode& operator[](std::int32_t id) { return nodes[static_cast<std::size_t>(id)]; }
  const HtmlNode& operator[](std::int32_t id) const { return nodes[static_cast<std::size_t>(id)]; }

  // The first element of that tag in document order (-1 without one).
  std::int32_t find_first(std::string_view tag, std::int32_t from = kRoot) const;
  // Every element of that tag below `from`, in document order.
  std::vector<std::int32_t> find_all(std::string_view tag, std::int32_t from = kRoot) const;
  // Elements below `from` (included) in document order.
  std::vector<std::int32_t> elements(std::int32_t from = kRoot) const;
  // The text below a node, white space as in the source.
  std::string text_of(std::int32_t id) const;
  // Takes a node out of the tree (it stays in `nodes`). Traversals skip it at once; lists of
  // children still name it until `compact`.
  void detach(std::int32_t id);
  // Marks a node to be replaced by its children at the next `compact`.
  void unwrap(std::int32_t id);
  // Drops removed nodes from the lists of children and splices unwrapped ones; linear.
  void compact(std::int32_t from = kRoot);
  // Whether a node lies below `ancestor` (itself included) and has not been removed.
  bool is_inside(std::int32_t id, std::int32_t ancestor) const;
  std::int32_t depth(std::int32_t id) const;
  std::int32_t add_node(HtmlNode node);
  void append_child(std::int32_t parent, std::int32_t child);
};

// Parses UTF-8 text as a whole HTML document (html, head and body supplied when missing).
HtmlDocument parse_html(std::string_view text, const HtmlLimits& limits = {});

// HTML serialisation of a node's children.
std::string inner_html(const HtmlDocument& doc, std::int32_t id);
std::string outer_html(const HtmlDocument& doc, std::int32_t id);
std::string escape_html_text(std::string_view text);
std::string escape_html_attribute(std::string_view text);

}  // namespace quilo::ingest::web
